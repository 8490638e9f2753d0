// Test code shared by the tests of several folders (and the workspace handle's, in python/sdk): a
// fresh metadata store of either kind (a SQLite file, or a database of its own on the PostgreSQL
// server of scripts/services), an Fs over one and a real content store (local directory or
// in-memory object store) behind the fault-injecting wrapper, and a forwarding metadata store with
// a hook after begin() for cancellation at a fixed point. Only tests include it; it may reach into
// every store folder, which core and the subsystem folders never do.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/testing/fault_store.h"
#include "core/engine.h"
#include "core/text.h"
#include "platform/objstore/s3_client.h"
#include "postgres/postgres_store.h"
#include "postgres/temp_database.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/test_util.h"

namespace vantrel::engine_testing {

using content::testing::FaultStore;
using content::testing::Op;
using sqlite::testing::must;
using sqlite::testing::RawDb;
using sqlite::testing::TempDir;

// Called before each operation of a transaction with the operation's name ("cas_ref",
// "commit", ...); an error fails that operation without reaching the store.
using TxnFault = std::function<Result<void>(std::string_view op)>;

// Forwards every operation to the inner transaction once fault has let it pass. A failed commit
// rolls the inner transaction back, as a failed commit leaves nothing behind.
class FaultTxn final : public MetaTxn {
 public:
  // Takes ownership of the inner transaction. fault must hold a callable, because every method
  // below calls it with no null check; HookedStore::wrap builds a FaultTxn only while txn_fault is
  // set.
  FaultTxn(std::unique_ptr<MetaTxn> inner, TxnFault fault)
      : inner_(std::move(inner)), fault_(std::move(fault)) {}

  Result<std::int64_t> create_inode(InodeKind kind, std::uint32_t mode, std::uint32_t uid,
                                    std::uint32_t gid) override {
    // The guard runs before the inner call. An error from it leaves through VANTREL_TRY, so the
    // inner transaction never sees the operation and holds nothing of it. Every method below
    // repeats this, keyed by its own name, so a test can fail one kind of step and let the rest
    // through.
    VANTREL_TRY(fault_("create_inode"));
    return inner_->create_inode(kind, mode, uid, gid);
  }
  Result<void> set_content(std::int64_t ino, const std::optional<Hash>& content,
                           std::uint64_t size) override {
    VANTREL_TRY(fault_("set_content"));
    return inner_->set_content(ino, content, size);
  }
  Result<bool> set_content_if(std::int64_t ino, const std::optional<Hash>& expected,
                              const std::optional<Hash>& content, std::uint64_t size) override {
    VANTREL_TRY(fault_("set_content_if"));
    return inner_->set_content_if(ino, expected, content, size);
  }
  Result<void> set_nlink(std::int64_t ino, std::int64_t nlink) override {
    VANTREL_TRY(fault_("set_nlink"));
    return inner_->set_nlink(ino, nlink);
  }
  Result<std::int64_t> adjust_nlink(std::int64_t ino, std::int64_t delta) override {
    VANTREL_TRY(fault_("adjust_nlink"));
    return inner_->adjust_nlink(ino, delta);
  }
  Result<bool> delete_inode_if_childless(std::int64_t ino) override {
    VANTREL_TRY(fault_("delete_inode_if_childless"));
    return inner_->delete_inode_if_childless(ino);
  }
  Result<void> delete_inode(std::int64_t ino) override {
    VANTREL_TRY(fault_("delete_inode"));
    return inner_->delete_inode(ino);
  }
  Result<bool> delete_inode_if_unnamed(std::int64_t ino,
                                       const std::optional<Hash>& content) override {
    VANTREL_TRY(fault_("delete_inode_if_unnamed"));
    return inner_->delete_inode_if_unnamed(ino, content);
  }
  Result<void> add_dentry(std::int64_t parent, std::string_view name, std::int64_t ino) override {
    VANTREL_TRY(fault_("add_dentry"));
    return inner_->add_dentry(parent, name, ino);
  }
  Result<void> remove_dentry(std::int64_t parent, std::string_view name) override {
    VANTREL_TRY(fault_("remove_dentry"));
    return inner_->remove_dentry(parent, name);
  }
  Result<void> set_symlink(std::int64_t ino, std::string_view target) override {
    VANTREL_TRY(fault_("set_symlink"));
    return inner_->set_symlink(ino, target);
  }
  Result<void> set_blob_blame(const Hash& content, std::string_view runs) override {
    VANTREL_TRY(fault_("set_blob_blame"));
    return inner_->set_blob_blame(content, runs);
  }
  Result<void> set_file_blame(const Hash& content, std::int64_t ino,
                              std::string_view runs) override {
    VANTREL_TRY(fault_("set_file_blame"));
    return inner_->set_file_blame(content, ino, runs);
  }
  Result<void> carry_file_blame(std::span<const BlameCarry> carries) override {
    VANTREL_TRY(fault_("carry_file_blame"));
    return inner_->carry_file_blame(carries);
  }
  Result<std::int64_t> append_edit_op(const EditOpInit& init) override {
    VANTREL_TRY(fault_("append_edit_op"));
    return inner_->append_edit_op(init);
  }
  Result<void> truncate_tree() override {
    VANTREL_TRY(fault_("truncate_tree"));
    return inner_->truncate_tree();
  }
  Result<void> set_ref(std::string_view name, std::string_view value) override {
    VANTREL_TRY(fault_("set_ref"));
    return inner_->set_ref(name, value);
  }
  Result<bool> cas_ref(std::string_view name, std::optional<std::string_view> expected,
                       std::string_view new_value) override {
    VANTREL_TRY(fault_("cas_ref"));
    return inner_->cas_ref(name, expected, new_value);
  }
  Result<void> delete_ref(std::string_view name) override {
    VANTREL_TRY(fault_("delete_ref"));
    return inner_->delete_ref(name);
  }
  Result<void> set_conflict(std::string_view path, std::string_view kind) override {
    VANTREL_TRY(fault_("set_conflict"));
    return inner_->set_conflict(path, kind);
  }
  Result<void> clear_conflicts() override {
    VANTREL_TRY(fault_("clear_conflicts"));
    return inner_->clear_conflicts();
  }
  Result<void> set_config(std::string_view key, std::string_view value) override {
    VANTREL_TRY(fault_("set_config"));
    return inner_->set_config(key, value);
  }
  Result<void> delete_config(std::string_view key) override {
    VANTREL_TRY(fault_("delete_config"));
    return inner_->delete_config(key);
  }
  Result<void> delete_config_prefix(std::string_view prefix) override {
    VANTREL_TRY(fault_("delete_config_prefix"));
    return inner_->delete_config_prefix(prefix);
  }
  Result<bool> cas_config(std::string_view key, std::optional<std::string_view> expected,
                          std::string_view new_value) override {
    VANTREL_TRY(fault_("cas_config"));
    return inner_->cas_config(key, expected, new_value);
  }
  // Reads inside a transaction pass the same guard as writes. A test can fail read_config,
  // get_ref, list_dir or get_inodes partway through a transaction, just as it can fail a write.
  Result<std::optional<std::string>> read_config(std::string_view key) override {
    VANTREL_TRY(fault_("read_config"));
    return inner_->read_config(key);
  }
  Result<std::vector<AclGrant>> list_acl(std::int64_t actor) override {
    VANTREL_TRY(fault_("list_acl"));
    return inner_->list_acl(actor);
  }
  Result<WritePolicy> write_policy_of(std::int64_t actor) override {
    VANTREL_TRY(fault_("write_policy_of"));
    return inner_->write_policy_of(actor);
  }
  Result<void> set_acl(std::int64_t actor, std::string_view path_prefix, Perms perms,
                       std::int64_t granted_at, std::optional<std::int64_t> granted_by) override {
    VANTREL_TRY(fault_("set_acl"));
    return inner_->set_acl(actor, path_prefix, perms, granted_at, granted_by);
  }
  Result<bool> remove_acl(std::int64_t actor, std::string_view path_prefix) override {
    VANTREL_TRY(fault_("remove_acl"));
    return inner_->remove_acl(actor, path_prefix);
  }
  Result<void> set_write_policy(std::int64_t actor, WritePolicy policy) override {
    VANTREL_TRY(fault_("set_write_policy"));
    return inner_->set_write_policy(actor, policy);
  }
  Result<std::int64_t> create_suggestion(const SuggestionInit& init,
                                         std::int64_t created_ts) override {
    VANTREL_TRY(fault_("create_suggestion"));
    return inner_->create_suggestion(init, created_ts);
  }
  Result<void> set_live_doc(std::string_view path, std::optional<std::int64_t> session,
                            std::int64_t actor, std::optional<std::string_view> content_hash,
                            std::int64_t since,
                            std::optional<std::int64_t> checkpointed_at) override {
    VANTREL_TRY(fault_("set_live_doc"));
    return inner_->set_live_doc(path, session, actor, content_hash, since, checkpointed_at);
  }
  Result<std::int64_t> append_event(const EventInit& init, std::int64_t ts) override {
    VANTREL_TRY(fault_("append_event"));
    return inner_->append_event(init, ts);
  }
  Result<bool> resolve_suggestion(std::int64_t id, SuggestionStatus status,
                                  std::optional<std::int64_t> resolved_by,
                                  std::int64_t ts) override {
    VANTREL_TRY(fault_("resolve_suggestion"));
    return inner_->resolve_suggestion(id, status, resolved_by, ts);
  }
  Result<void> refresh_live_doc(std::string_view path, std::optional<std::int64_t> session,
                                std::int64_t actor, std::optional<std::string_view> content_hash,
                                std::int64_t checkpointed_at) override {
    VANTREL_TRY(fault_("refresh_live_doc"));
    return inner_->refresh_live_doc(path, session, actor, content_hash, checkpointed_at);
  }
  Result<void> commit() override {
    // On a commit fault the inner commit never runs. The inner transaction is rolled back, its
    // rollback result is dropped, and the caller gets the fault's error. For example, set_ref
    // followed by a faulted "commit" leaves the ref as it was, and the caller sees the failure.
    if (Result<void> f = fault_("commit"); !f.ok()) {
      (void)inner_->rollback();
      return f;
    }
    return inner_->commit();
  }
  // Told, but never kept from rolling back.
  Result<void> rollback() override {
    (void)fault_("rollback");
    // The hook is still called, so it can count or observe rollbacks. Even a hook that fails every
    // operation lets a caller's cleanup reach the inner rollback, and only that rollback's own
    // result comes back.
    return inner_->rollback();
  }
  Result<bool> remove_dentry_if(std::int64_t parent, std::string_view name,
                                std::int64_t ino) override {
    VANTREL_TRY(fault_("remove_dentry_if"));
    return inner_->remove_dentry_if(parent, name, ino);
  }
  Result<std::optional<std::int64_t>> parent_of(std::int64_t ino) override {
    VANTREL_TRY(fault_("parent_of"));
    return inner_->parent_of(ino);
  }
  Result<bool> entries_stand(std::span<const EntrySeen> seen) override {
    VANTREL_TRY(fault_("entries_stand"));
    return inner_->entries_stand(seen);
  }
  Result<void> set_times(std::int64_t ino, std::optional<std::int64_t> mtime) override {
    VANTREL_TRY(fault_("set_times"));
    return inner_->set_times(ino, mtime);
  }
  Result<void> set_mode(std::int64_t ino, std::uint32_t perms) override {
    VANTREL_TRY(fault_("set_mode"));
    return inner_->set_mode(ino, perms);
  }
  Result<std::int64_t> push_trash(const TrashInit& init) override {
    VANTREL_TRY(fault_("push_trash"));
    return inner_->push_trash(init);
  }
  Result<bool> delete_trash(std::int64_t id) override {
    VANTREL_TRY(fault_("delete_trash"));
    return inner_->delete_trash(id);
  }
  Result<void> set_owner(std::int64_t ino, std::optional<std::uint32_t> uid,
                         std::optional<std::uint32_t> gid) override {
    VANTREL_TRY(fault_("set_owner"));
    return inner_->set_owner(ino, uid, gid);
  }
  Result<std::vector<DirEntry>> list_dir(std::int64_t dir) override {
    VANTREL_TRY(fault_("list_dir"));
    return inner_->list_dir(dir);
  }
  Result<std::vector<Inode>> get_inodes(std::span<const std::int64_t> inos) override {
    VANTREL_TRY(fault_("get_inodes"));
    return inner_->get_inodes(inos);
  }
  Result<std::vector<Inode>> hold_inodes(std::span<const std::int64_t> inos) override {
    VANTREL_TRY(fault_("hold_inodes"));
    return inner_->hold_inodes(inos);
  }
  Result<std::optional<std::string>> get_symlink(std::int64_t ino) override {
    VANTREL_TRY(fault_("get_symlink"));
    return inner_->get_symlink(ino);
  }
  Result<std::optional<std::string>> get_ref(std::string_view name) override {
    VANTREL_TRY(fault_("get_ref"));
    return inner_->get_ref(name);
  }
  Result<std::optional<std::string>> get_config(std::string_view key) override {
    VANTREL_TRY(fault_("get_config"));
    return inner_->get_config(key);
  }
  Result<bool> pending_suggestion_proposes(std::string_view place, std::string_view path,
                                           std::string_view proposed,
                                           std::int64_t except) override {
    VANTREL_TRY(fault_("pending_suggestion_proposes"));
    return inner_->pending_suggestion_proposes(place, path, proposed, except);
  }

 private:
  // Owned here and destroyed with this wrapper, whatever state it was left in.
  std::unique_ptr<MetaTxn> inner_;
  // A copy of HookedStore::txn_fault taken when the transaction began, so changing or clearing
  // that field later does not reach transactions already open.
  TxnFault fault_;
};

// Forwards every operation, and tells `ended` once when the transaction commits, rolls back or
// is dropped; `committed` (when given) once its commit has succeeded, before `ended`.
class EndingTxn final : public MetaTxn {
 public:
  // ended may be empty: wrap passes nullptr when only after_commit needs following. committed
  // defaults to none. Both are kept until the transaction ends.
  EndingTxn(std::unique_ptr<MetaTxn> inner, std::function<void()> ended,
            std::function<void()> committed = nullptr)
      : inner_(std::move(inner)), ended_(std::move(ended)), committed_(std::move(committed)) {}
  ~EndingTxn() override {
    // The inner transaction is destroyed before ended runs, so whatever its destruction releases
    // is already gone when the callback sees the end. After commit() or rollback(), end() below
    // finds ended_ empty and does nothing, so a committed transaction is not reported twice.
    inner_.reset();
    end();
  }

  Result<std::int64_t> create_inode(InodeKind kind, std::uint32_t mode, std::uint32_t uid,
                                    std::uint32_t gid) override {
    return inner_->create_inode(kind, mode, uid, gid);
  }
  Result<void> set_content(std::int64_t ino, const std::optional<Hash>& content,
                           std::uint64_t size) override {
    return inner_->set_content(ino, content, size);
  }
  Result<bool> set_content_if(std::int64_t ino, const std::optional<Hash>& expected,
                              const std::optional<Hash>& content, std::uint64_t size) override {
    return inner_->set_content_if(ino, expected, content, size);
  }
  Result<void> set_nlink(std::int64_t ino, std::int64_t nlink) override {
    return inner_->set_nlink(ino, nlink);
  }
  Result<std::int64_t> adjust_nlink(std::int64_t ino, std::int64_t delta) override {
    return inner_->adjust_nlink(ino, delta);
  }
  Result<bool> delete_inode_if_childless(std::int64_t ino) override {
    return inner_->delete_inode_if_childless(ino);
  }
  Result<void> delete_inode(std::int64_t ino) override { return inner_->delete_inode(ino); }
  Result<bool> delete_inode_if_unnamed(std::int64_t ino,
                                       const std::optional<Hash>& content) override {
    return inner_->delete_inode_if_unnamed(ino, content);
  }
  Result<void> add_dentry(std::int64_t parent, std::string_view name, std::int64_t ino) override {
    return inner_->add_dentry(parent, name, ino);
  }
  Result<void> remove_dentry(std::int64_t parent, std::string_view name) override {
    return inner_->remove_dentry(parent, name);
  }
  Result<void> set_symlink(std::int64_t ino, std::string_view target) override {
    return inner_->set_symlink(ino, target);
  }
  Result<void> set_blob_blame(const Hash& content, std::string_view runs) override {
    return inner_->set_blob_blame(content, runs);
  }
  Result<void> set_file_blame(const Hash& content, std::int64_t ino,
                              std::string_view runs) override {
    return inner_->set_file_blame(content, ino, runs);
  }
  Result<void> carry_file_blame(std::span<const BlameCarry> carries) override {
    return inner_->carry_file_blame(carries);
  }
  Result<std::int64_t> append_edit_op(const EditOpInit& init) override {
    return inner_->append_edit_op(init);
  }
  Result<void> truncate_tree() override { return inner_->truncate_tree(); }
  Result<void> set_ref(std::string_view name, std::string_view value) override {
    return inner_->set_ref(name, value);
  }
  Result<bool> cas_ref(std::string_view name, std::optional<std::string_view> expected,
                       std::string_view new_value) override {
    return inner_->cas_ref(name, expected, new_value);
  }
  Result<void> delete_ref(std::string_view name) override { return inner_->delete_ref(name); }
  Result<void> set_conflict(std::string_view path, std::string_view kind) override {
    return inner_->set_conflict(path, kind);
  }
  Result<void> clear_conflicts() override { return inner_->clear_conflicts(); }
  Result<void> set_config(std::string_view key, std::string_view value) override {
    return inner_->set_config(key, value);
  }
  Result<void> delete_config(std::string_view key) override { return inner_->delete_config(key); }
  Result<void> delete_config_prefix(std::string_view prefix) override {
    return inner_->delete_config_prefix(prefix);
  }
  Result<bool> cas_config(std::string_view key, std::optional<std::string_view> expected,
                          std::string_view new_value) override {
    return inner_->cas_config(key, expected, new_value);
  }
  Result<std::optional<std::string>> read_config(std::string_view key) override {
    return inner_->read_config(key);
  }
  Result<std::vector<AclGrant>> list_acl(std::int64_t actor) override {
    return inner_->list_acl(actor);
  }
  Result<WritePolicy> write_policy_of(std::int64_t actor) override {
    return inner_->write_policy_of(actor);
  }
  Result<void> set_acl(std::int64_t actor, std::string_view path_prefix, Perms perms,
                       std::int64_t granted_at, std::optional<std::int64_t> granted_by) override {
    return inner_->set_acl(actor, path_prefix, perms, granted_at, granted_by);
  }
  Result<bool> remove_acl(std::int64_t actor, std::string_view path_prefix) override {
    return inner_->remove_acl(actor, path_prefix);
  }
  Result<void> set_write_policy(std::int64_t actor, WritePolicy policy) override {
    return inner_->set_write_policy(actor, policy);
  }
  Result<std::int64_t> create_suggestion(const SuggestionInit& init,
                                         std::int64_t created_ts) override {
    return inner_->create_suggestion(init, created_ts);
  }
  Result<void> set_live_doc(std::string_view path, std::optional<std::int64_t> session,
                            std::int64_t actor, std::optional<std::string_view> content_hash,
                            std::int64_t since,
                            std::optional<std::int64_t> checkpointed_at) override {
    return inner_->set_live_doc(path, session, actor, content_hash, since, checkpointed_at);
  }
  Result<std::int64_t> append_event(const EventInit& init, std::int64_t ts) override {
    return inner_->append_event(init, ts);
  }
  Result<bool> resolve_suggestion(std::int64_t id, SuggestionStatus status,
                                  std::optional<std::int64_t> resolved_by,
                                  std::int64_t ts) override {
    return inner_->resolve_suggestion(id, status, resolved_by, ts);
  }
  Result<void> refresh_live_doc(std::string_view path, std::optional<std::int64_t> session,
                                std::int64_t actor, std::optional<std::string_view> content_hash,
                                std::int64_t checkpointed_at) override {
    return inner_->refresh_live_doc(path, session, actor, content_hash, checkpointed_at);
  }
  Result<void> commit() override {
    // The inner commit runs first. committed_ runs only when it succeeded; ended_ runs either way,
    // because a failed commit also ends the transaction.
    Result<void> done = inner_->commit();
    // committed_ runs before end(), so a test that counts commits sees the commit before it sees
    // the transaction end.
    if (done.ok() && committed_) committed_();
    end();
    return done;
  }
  Result<void> rollback() override {
    // The inner rollback's result is returned as it is. ended_ runs whether the rollback succeeded
    // or not.
    Result<void> done = inner_->rollback();
    end();
    return done;
  }
  Result<bool> remove_dentry_if(std::int64_t parent, std::string_view name,
                                std::int64_t ino) override {
    return inner_->remove_dentry_if(parent, name, ino);
  }
  Result<std::optional<std::int64_t>> parent_of(std::int64_t ino) override {
    return inner_->parent_of(ino);
  }
  Result<bool> entries_stand(std::span<const EntrySeen> seen) override {
    return inner_->entries_stand(seen);
  }
  Result<void> set_times(std::int64_t ino, std::optional<std::int64_t> mtime) override {
    return inner_->set_times(ino, mtime);
  }
  Result<void> set_mode(std::int64_t ino, std::uint32_t perms) override {
    return inner_->set_mode(ino, perms);
  }
  Result<std::int64_t> push_trash(const TrashInit& init) override {
    return inner_->push_trash(init);
  }
  Result<bool> delete_trash(std::int64_t id) override { return inner_->delete_trash(id); }
  Result<void> set_owner(std::int64_t ino, std::optional<std::uint32_t> uid,
                         std::optional<std::uint32_t> gid) override {
    return inner_->set_owner(ino, uid, gid);
  }
  Result<std::vector<DirEntry>> list_dir(std::int64_t dir) override {
    return inner_->list_dir(dir);
  }
  Result<std::vector<Inode>> get_inodes(std::span<const std::int64_t> inos) override {
    return inner_->get_inodes(inos);
  }
  Result<std::vector<Inode>> hold_inodes(std::span<const std::int64_t> inos) override {
    return inner_->hold_inodes(inos);
  }
  Result<std::optional<std::string>> get_symlink(std::int64_t ino) override {
    return inner_->get_symlink(ino);
  }
  Result<std::optional<std::string>> get_ref(std::string_view name) override {
    return inner_->get_ref(name);
  }
  Result<std::optional<std::string>> get_config(std::string_view key) override {
    return inner_->get_config(key);
  }
  Result<bool> pending_suggestion_proposes(std::string_view place, std::string_view path,
                                           std::string_view proposed,
                                           std::int64_t except) override {
    return inner_->pending_suggestion_proposes(place, path, proposed, except);
  }

 private:
  void end() {
    // Returns at once when there is no callback, or when it has already run.
    if (!ended_) return;
    // The callback is moved out and the member reset before the call, so it runs at most once
    // across commit, rollback and the destructor. A moved-from std::function is not guaranteed
    // empty, which is why the reset is explicit.
    std::function<void()> ended = std::move(ended_);
    ended_ = nullptr;
    ended();
  }

  // Owned; reset in the destructor ahead of the end notice.
  std::unique_ptr<MetaTxn> inner_;
  // Emptied by end() on first use; it is empty from the start when the constructor was given
  // nullptr.
  std::function<void()> ended_;
  // Kept for the object's life and called after each successful commit. Callers commit once.
  std::function<void()> committed_;
};

// Passes every call to the inner store; before_begin runs on the calling thread just before
// begin() or begin_exclusive() (told which) asks the inner store for a transaction, after_begin
// once begin() has opened its transaction, txn_fault (when set) guards every operation of the
// transactions begun through it or through a sibling handle, on_get_ref runs after each get_ref()
// outside transactions with the name and the value read, on_lookup stands in for lookup() (to
// stage races; lookup_inode then goes through it too), and on_get_inode runs before get_inode.
class HookedStore final : public MetadataStore {
 public:
  // Every hook starts empty, so a fresh HookedStore behaves as its inner store does. Tests set the
  // public fields below to stage faults and races.
  explicit HookedStore(std::shared_ptr<MetadataStore> inner_store)
      : inner(std::move(inner_store)) {}

  // Public, so a test can act on the backing store directly and bypass every hook here.
  std::shared_ptr<MetadataStore> inner;
  // Runs before the inner store is asked for a transaction, so a hook that blocks here holds the
  // caller before it holds any transaction. Its argument is true for begin_exclusive.
  std::function<void(bool exclusive)> before_begin;
  // Called from wrap, after the inner transaction exists and before FaultTxn or EndingTxn wrap it.
  // It runs only when the begin succeeded.
  std::function<void()> after_begin;
  // Read at each begin and copied into that transaction's FaultTxn. Setting it affects only
  // transactions begun afterwards; with_workspace also copies it into sibling handles.
  TxnFault txn_fault;
  // Runs only when the read succeeded, after on_read. Reads made inside a transaction go through
  // MetaTxn::get_ref and do not reach it.
  std::function<void(std::string_view name, const std::optional<std::string>& value)> on_get_ref;
  // Replaces lookup() when set (it may call inner itself).
  std::function<Result<std::optional<std::int64_t>>(std::int64_t, std::string_view)> on_lookup;
  // Runs before get_inode() reads the inode (to stage a race between a look-up and what a call
  // does with the inode it found).
  std::function<void(std::int64_t)> on_get_inode;
  // Runs after list_dir_page() has read its page, before the caller sees it.
  std::function<void(std::int64_t dir)> after_list_dir_page;
  // Guards the writes a store makes on its own, outside a transaction (set_mode, set_owner,
  // delete_trash), as
  // txn_fault guards a transaction's.
  TxnFault write_fault;
  // Runs before each read of the tree, a ref, a live marker or a table's rows (lookup,
  // lookup_inode, get_inode, get_ref, get_live_doc, export_table): a point between a read's check,
  // which reads none of them, and the data it reads.
  std::function<void()> on_read;
  // Runs before each get_config() and confirm_seen() outside transactions with the key (a grant
  // generation read after a checked read, for one).
  std::function<void(std::string_view key)> on_get_config;
  // Runs right after each commit that succeeds, on the committing thread, for the transactions
  // begun while it is set (a point between a call's commit and what it does next).
  std::function<void()> after_commit;
  // Shared by lookup, lookup_inode, get_inode, get_ref, get_live_doc and export_table. It always
  // runs before the inner read, never after.
  void reading() const {
    if (on_read) on_read();
  }

  // The calls that only forward here (ping, backup, init, and most others below) pass through no
  // hook.
  Result<void> ping() override { return inner->ping(); }
  Result<std::string> backup_to(const std::string& dest) override { return inner->backup_to(dest); }
  Result<std::unique_ptr<MetaTxn>> begin() override {
    // before_begin runs before the inner begin; wrap then applies after_begin, txn_fault and
    // after_commit to whatever comes back.
    if (before_begin) before_begin(false);
    return wrap(inner->begin());
  }
  // Counted, so a test can tell when a caller took the exclusive road, and followed while open,
  // so a test can tell what the caller does inside it.
  Result<std::unique_ptr<MetaTxn>> begin_exclusive() override {
    // exclusive_begins is raised before the inner begin is tried, so it counts attempts, including
    // those that fail.
    if (before_begin) before_begin(true);
    ++exclusive_begins;
    Result<std::unique_ptr<MetaTxn>> txn = wrap(inner->begin_exclusive());
    // A failed begin returns here, before exclusive_open changes, so the open count reflects only
    // transactions actually held.
    if (!txn.ok()) return txn;
    // Raised only after success. The EndingTxn callback lowers it once, when the transaction
    // commits, rolls back or is destroyed. For example, it reads 1 while one exclusive transaction
    // is held and 0 again after it commits.
    ++exclusive_open;
    return std::unique_ptr<MetaTxn>(
        std::make_unique<EndingTxn>(std::move(*txn), [this] { --exclusive_open; }));
  }
  // Atomic because the transaction's end, and so the callback, may come on a thread other than the
  // one the test reads from.
  std::atomic<int> exclusive_begins{0};
  std::atomic<int> exclusive_open{0};
  Result<std::unique_ptr<MetaSnapshot>> begin_snapshot() override {
    // Snapshots are not wrapped: before_begin, after_begin, txn_fault and after_commit never see
    // them.
    return inner->begin_snapshot();
  }
  // A sibling handle carries the transaction fault set at the time it was made.
  std::shared_ptr<MetadataStore> with_workspace(std::int64_t workspace_id) override {
    std::shared_ptr<MetadataStore> bound = inner->with_workspace(workspace_id);
    // With no transaction fault set, the bound handle comes back bare, so none of this store's
    // hooks apply to it.
    if (!txn_fault) return bound;
    // The sibling is a fresh HookedStore. Only txn_fault is carried over, copied as it stands now;
    // the read, look-up and commit hooks stay empty on it.
    auto sibling = std::make_shared<HookedStore>(std::move(bound));
    sibling->txn_fault = txn_fault;
    return sibling;
  }
  Result<void> init() override { return inner->init(); }
  Result<std::int64_t> schema_version() override { return inner->schema_version(); }
  Result<std::optional<Inode>> get_inode(std::int64_t ino) override {
    // on_read, then on_get_inode, then the inner read. A hook that changes the tree here acts
    // between the caller's look-up and the inode it reads.
    reading();
    if (on_get_inode) on_get_inode(ino);
    return inner->get_inode(ino);
  }
  Result<std::vector<Inode>> get_inodes(std::span<const std::int64_t> inos) override {
    // The batch read runs no hook: neither on_read nor on_get_inode applies to get_inodes.
    return inner->get_inodes(inos);
  }
  Result<std::int64_t> create_inode(InodeKind kind, std::uint32_t mode, std::uint32_t uid,
                                    std::uint32_t gid) override {
    return inner->create_inode(kind, mode, uid, gid);
  }
  Result<void> set_content(std::int64_t ino, const std::optional<Hash>& content,
                           std::uint64_t size) override {
    return inner->set_content(ino, content, size);
  }
  Result<void> set_nlink(std::int64_t ino, std::int64_t nlink) override {
    return inner->set_nlink(ino, nlink);
  }
  Result<void> set_mode(std::int64_t ino, std::uint32_t perms) override {
    // Fails the write before it reaches the inner store. Among the store-level writes, only
    // set_mode, set_owner and delete_trash are guarded this way.
    if (write_fault) VANTREL_TRY(write_fault("set_mode"));
    return inner->set_mode(ino, perms);
  }
  Result<void> set_owner(std::int64_t ino, std::optional<std::uint32_t> uid,
                         std::optional<std::uint32_t> gid) override {
    if (write_fault) VANTREL_TRY(write_fault("set_owner"));
    return inner->set_owner(ino, uid, gid);
  }
  Result<void> delete_inode(std::int64_t ino) override { return inner->delete_inode(ino); }
  Result<std::optional<std::int64_t>> lookup(std::int64_t parent, std::string_view name) override {
    // on_read runs even when on_lookup replaces the look-up.
    reading();
    // The hook's result is returned as the look-up's result, so a test can report an entry that
    // differs from the tree.
    if (on_lookup) return on_lookup(parent, name);
    return inner->lookup(parent, name);
  }
  // Through lookup() while on_lookup is set, so a staged race sees every entry read.
  Result<std::optional<Inode>> lookup_inode(std::int64_t parent, std::string_view name) override {
    // reading() is not called on this branch. on_read runs through the lookup() calls the base
    // version makes, along with on_lookup.
    if (on_lookup) return MetadataStore::lookup_inode(parent, name);
    reading();
    return inner->lookup_inode(parent, name);
  }
  Result<void> add_dentry(std::int64_t parent, std::string_view name, std::int64_t ino) override {
    return inner->add_dentry(parent, name, ino);
  }
  Result<void> remove_dentry(std::int64_t parent, std::string_view name) override {
    return inner->remove_dentry(parent, name);
  }
  Result<std::vector<DirEntry>> list_dir(std::int64_t dir) override { return inner->list_dir(dir); }
  Result<std::vector<DirEntry>> list_dir_page(std::int64_t dir,
                                              std::optional<std::string_view> after,
                                              std::uint64_t limit) override {
    // The page is read first and returned unchanged. The hook runs even when the read failed, so a
    // test can change the directory between the page read and the caller's use of it.
    Result<std::vector<DirEntry>> page = inner->list_dir_page(dir, after, limit);
    if (after_list_dir_page) after_list_dir_page(dir);
    return page;
  }
  Result<std::optional<std::string>> dentry_name(std::int64_t parent, std::int64_t ino) override {
    return inner->dentry_name(parent, ino);
  }
  Result<std::vector<std::pair<std::int64_t, std::string>>> dentry_names(
      std::int64_t parent, std::span<const std::int64_t> inos) override {
    return inner->dentry_names(parent, inos);
  }
  Result<std::optional<std::int64_t>> parent_of(std::int64_t ino) override {
    return inner->parent_of(ino);
  }
  Result<std::uint64_t> child_count(std::int64_t dir) override { return inner->child_count(dir); }
  Result<Usage> workspace_usage() override { return inner->workspace_usage(); }
  Result<Usage> subtree_usage(std::int64_t ino) override { return inner->subtree_usage(ino); }
  Result<std::optional<Bytes>> get_xattr(std::int64_t ino, std::string_view name) override {
    return inner->get_xattr(ino, name);
  }
  Result<void> set_xattr(std::int64_t ino, std::string_view name,
                         std::span<const std::uint8_t> value) override {
    return inner->set_xattr(ino, name, value);
  }
  Result<bool> remove_xattr(std::int64_t ino, std::string_view name) override {
    return inner->remove_xattr(ino, name);
  }
  Result<std::vector<std::string>> list_xattrs(std::int64_t ino) override {
    return inner->list_xattrs(ino);
  }
  Result<std::vector<Row>> export_table(std::string_view table) override {
    // Dumps read tables through here, so on_read can act between a dump's start and each table it
    // reads.
    reading();
    return inner->export_table(table);
  }
  Result<void> import_table(std::string_view table, const std::vector<Row>& rows) override {
    return inner->import_table(table, rows);
  }
  Result<void> reset_for_load() override { return inner->reset_for_load(); }
  Result<void> reset_and_import(const std::vector<TableRows>& tables) override {
    return inner->reset_and_import(tables);
  }
  Result<void> set_acl(std::int64_t actor, std::string_view path_prefix, Perms perms,
                       std::int64_t granted_at, std::optional<std::int64_t> granted_by) override {
    return inner->set_acl(actor, path_prefix, perms, granted_at, granted_by);
  }
  Result<bool> remove_acl(std::int64_t actor, std::string_view path_prefix) override {
    return inner->remove_acl(actor, path_prefix);
  }
  Result<std::vector<AclGrant>> list_acl(std::optional<std::int64_t> actor) override {
    return inner->list_acl(actor);
  }
  Result<std::int64_t> push_trash(const TrashInit& init) override {
    return inner->push_trash(init);
  }
  Result<std::optional<TrashEntry>> get_trash(std::int64_t id) override {
    return inner->get_trash(id);
  }
  Result<std::vector<TrashEntry>> list_trash() override { return inner->list_trash(); }
  Result<bool> delete_trash(std::int64_t id) override {
    // Same guard as set_mode; the hook's error is returned and the trash entry stays in place.
    if (write_fault) VANTREL_TRY(write_fault("delete_trash"));
    return inner->delete_trash(id);
  }
  Result<std::uint64_t> purge_trash_before(std::int64_t t) override {
    return inner->purge_trash_before(t);
  }
  Result<std::vector<Hash>> trash_content_hashes() override {
    return inner->trash_content_hashes();
  }
  Result<void> set_symlink(std::int64_t ino, std::string_view target) override {
    return inner->set_symlink(ino, target);
  }
  Result<std::optional<std::string>> get_symlink(std::int64_t ino) override {
    return inner->get_symlink(ino);
  }
  Result<std::optional<std::string>> get_ref(std::string_view name) override {
    reading();
    // on_read has already run, so a hook there can change the ref before this read sees it.
    Result<std::optional<std::string>> value = inner->get_ref(name);
    // Called with the value just read, only when the read succeeded. The hook cannot change what
    // the caller receives.
    if (value.ok() && on_get_ref) on_get_ref(name, *value);
    return value;
  }
  Result<void> set_ref(std::string_view name, std::string_view value) override {
    return inner->set_ref(name, value);
  }
  Result<bool> cas_ref(std::string_view name, std::optional<std::string_view> expected,
                       std::string_view new_value) override {
    return inner->cas_ref(name, expected, new_value);
  }
  Result<void> delete_ref(std::string_view name) override { return inner->delete_ref(name); }
  Result<std::vector<std::pair<std::string, std::string>>> list_refs() override {
    return inner->list_refs();
  }
  Result<std::optional<std::string>> get_config(std::string_view key) override {
    // Runs before the read, without reading(); on_read does not fire for config reads.
    if (on_get_config) on_get_config(key);
    return inner->get_config(key);
  }
  // A checked read's confirmation reads the generation too: the same hook runs first.
  Result<SeenConfirmed> confirm_seen(std::string_view key, const ReadSeen& seen) override {
    // The same key goes to on_get_config as for get_config, so a test staging a generation change
    // covers both the plain read and its confirmation.
    if (on_get_config) on_get_config(key);
    // Counted before the inner call, so failed confirmations are counted too.
    ++confirmations;
    return inner->confirm_seen(key, seen);
  }
  std::atomic<int> confirmations{0};
  Result<WalkedListing> list_dir_walked(std::string_view key, std::int64_t dir,
                                        std::span<const ReadSeen::Entry> walked) override {
    return inner->list_dir_walked(key, dir, walked);
  }
  Result<void> set_config(std::string_view key, std::string_view value) override {
    return inner->set_config(key, value);
  }
  Result<std::int64_t> bump_counter(std::string_view key) override {
    return inner->bump_counter(key);
  }
  Result<WorkspaceRoot> create_workspace(std::string_view name) override {
    return inner->create_workspace(name);
  }
  Result<std::optional<WorkspaceRoot>> lookup_workspace(std::string_view name) override {
    return inner->lookup_workspace(name);
  }
  Result<std::vector<WorkspaceInfo>> list_workspaces() override { return inner->list_workspaces(); }
  Result<void> truncate_tree() override { return inner->truncate_tree(); }
  Result<void> set_conflict(std::string_view path, std::string_view kind) override {
    return inner->set_conflict(path, kind);
  }
  Result<std::vector<std::pair<std::string, std::string>>> list_conflicts() override {
    return inner->list_conflicts();
  }
  Result<void> clear_conflicts() override { return inner->clear_conflicts(); }
  Result<bool> acquire_lock(std::string_view path, std::string_view owner,
                            std::int64_t now) override {
    return inner->acquire_lock(path, owner, now);
  }
  Result<bool> release_lock(std::string_view path, std::string_view owner) override {
    return inner->release_lock(path, owner);
  }
  Result<std::vector<LockInfo>> list_locks() override { return inner->list_locks(); }
  Result<std::int64_t> create_actor(const ActorInit& init) override {
    return inner->create_actor(init);
  }
  Result<std::optional<Actor>> get_actor(std::int64_t id) override { return inner->get_actor(id); }
  Result<void> set_write_policy(std::int64_t actor, WritePolicy policy) override {
    return inner->set_write_policy(actor, policy);
  }
  Result<std::optional<Actor>> actor_by_subject(std::string_view subject) override {
    return inner->actor_by_subject(subject);
  }
  Result<std::vector<Actor>> list_actors() override { return inner->list_actors(); }
  Result<std::optional<SessionRecord>> get_session(std::int64_t id) override {
    return inner->get_session(id);
  }
  Result<std::int64_t> find_or_create_session(std::int64_t actor, std::string_view client,
                                              std::int64_t started_at,
                                              std::optional<std::string_view> older) override {
    return inner->find_or_create_session(actor, client, started_at, older);
  }
  Result<RegistryId> registry_id() override { return inner->registry_id(); }
  Result<void> draw_registry_id_before_copy() override {
    return inner->draw_registry_id_before_copy();
  }
  Result<std::int64_t> create_session(std::int64_t actor, std::optional<std::string_view> client,
                                      std::int64_t started_at) override {
    return inner->create_session(actor, client, started_at);
  }
  Result<std::int64_t> record_tool_call(const ToolCallInit& init) override {
    return inner->record_tool_call(init);
  }
  Result<std::int64_t> append_edit_op(const EditOpInit& init) override {
    return inner->append_edit_op(init);
  }
  Result<std::vector<EditOp>> list_edit_ops(std::int64_t actor,
                                            std::optional<std::int64_t> session) override {
    return inner->list_edit_ops(actor, session);
  }
  Result<std::optional<EditOp>> first_edit_op(std::int64_t actor, std::int64_t session) override {
    return inner->first_edit_op(actor, session);
  }
  Result<void> set_blob_blame(const Hash& content, std::string_view runs) override {
    return inner->set_blob_blame(content, runs);
  }
  Result<std::optional<std::string>> get_blob_blame(const Hash& content) override {
    return inner->get_blob_blame(content);
  }
  Result<std::optional<std::string>> get_file_blame(const Hash& content,
                                                    std::int64_t ino) override {
    return inner->get_file_blame(content, ino);
  }
  Result<bool> create_blob_blame(const Hash& content, std::string_view runs) override {
    return inner->create_blob_blame(content, runs);
  }
  Result<void> drop_collected_blame(std::span<const Hash> bodies) override {
    return inner->drop_collected_blame(bodies);
  }
  Result<bool> claim_lock(std::string_view path, std::string_view owner, std::int64_t now,
                          std::int64_t stale_before) override {
    return inner->claim_lock(path, owner, now, stale_before);
  }
  Result<std::int64_t> append_event(const EventInit& init, std::int64_t ts) override {
    return inner->append_event(init, ts);
  }
  Result<std::vector<Event>> events_since(std::int64_t after, std::int64_t limit) override {
    return inner->events_since(after, limit);
  }
  Result<void> touch_presence(std::int64_t session, std::int64_t actor,
                              std::optional<std::string_view> path, std::int64_t now) override {
    return inner->touch_presence(session, actor, path, now);
  }
  Result<std::vector<Presence>> active_presence(std::int64_t since) override {
    return inner->active_presence(since);
  }
  Result<std::uint64_t> reap_presence(std::int64_t before) override {
    return inner->reap_presence(before);
  }
  Result<void> set_live_doc(std::string_view path, std::optional<std::int64_t> session,
                            std::int64_t actor, std::optional<std::string_view> content_hash,
                            std::int64_t since,
                            std::optional<std::int64_t> checkpointed_at) override {
    return inner->set_live_doc(path, session, actor, content_hash, since, checkpointed_at);
  }
  Result<std::optional<LiveDoc>> get_live_doc(std::string_view path) override {
    // Live markers go through on_read like refs and entries; list_live_docs does not.
    reading();
    return inner->get_live_doc(path);
  }
  Result<std::vector<LiveDoc>> list_live_docs() override { return inner->list_live_docs(); }
  Result<void> clear_live_doc(std::string_view path) override {
    return inner->clear_live_doc(path);
  }
  Result<std::int64_t> create_suggestion(const SuggestionInit& init,
                                         std::int64_t created_ts) override {
    return inner->create_suggestion(init, created_ts);
  }
  Result<std::optional<Suggestion>> get_suggestion(std::int64_t id) override {
    return inner->get_suggestion(id);
  }
  Result<std::vector<Suggestion>> list_pending_suggestions_at(std::string_view place) override {
    return inner->list_pending_suggestions_at(place);
  }
  Result<bool> pending_suggestion_proposes(std::string_view place, std::string_view path,
                                           std::string_view proposed,
                                           std::int64_t except) override {
    return inner->pending_suggestion_proposes(place, path, proposed, except);
  }
  Result<std::vector<Suggestion>> list_suggestions(std::optional<SuggestionStatus> status,
                                                   std::optional<std::string_view> path) override {
    return inner->list_suggestions(status, path);
  }
  Result<bool> resolve_suggestion(std::int64_t id, SuggestionStatus status,
                                  std::optional<std::int64_t> resolved_by,
                                  std::int64_t ts) override {
    return inner->resolve_suggestion(id, status, resolved_by, ts);
  }

 private:
  Result<std::unique_ptr<MetaTxn>> wrap(Result<std::unique_ptr<MetaTxn>> txn) {
    // after_begin runs on the bare inner transaction, before any wrapper, and only when the begin
    // succeeded.
    if (txn.ok() && after_begin) after_begin();
    if (txn.ok() && txn_fault) {
      // The FaultTxn gets a copy of txn_fault taken now, so the guard is fixed for this
      // transaction's life.
      txn = std::unique_ptr<MetaTxn>(std::make_unique<FaultTxn>(std::move(*txn), txn_fault));
    }
    // Wrapped only when after_commit is set at begin; transactions begun while it was empty are
    // never followed.
    if (txn.ok() && after_commit) {
      // The EndingTxn goes outside the FaultTxn, so a faulted commit reaches it as a failure and
      // after_commit does not run. The lambda captures this, so the store must outlive the
      // transaction.
      return std::unique_ptr<MetaTxn>(std::make_unique<EndingTxn>(std::move(*txn), nullptr, [this] {
        // Checked again at commit time: clearing after_commit while a transaction is open stops
        // the call for that transaction too.
        if (after_commit) after_commit();
      }));
    }
    return txn;
  }
};

// Local and Memory: SQLite metadata with a local or in-memory content store; Postgres: PostgreSQL
// metadata (a database per test, skipped when VANTREL_TEST_PG_URL is unset) with a local one.
enum class StoreKind { Local, Memory, Postgres };

inline std::string store_name(const ::testing::TestParamInfo<StoreKind>& info) {
  // Gives each parameter a suffix for the test's name.
  switch (info.param) {
    case StoreKind::Local:
      return "Local";
    case StoreKind::Memory:
      return "Memory";
    // Postgres, and any other value, gets the last name.
    default:
      return "Postgres";
  }
}

// The metadata backends, for suites whose content store is their own business.
enum class MetaKind { Sqlite, Postgres };

inline std::string meta_name(const ::testing::TestParamInfo<MetaKind>& info) {
  // Any value other than Sqlite is named Postgres.
  return info.param == MetaKind::Sqlite ? "Sqlite" : "Postgres";
}

// Whether a PostgreSQL database can be had; a suite skips its Postgres cases when not, with
// kNoPostgres as the reason.
inline bool postgres_available() {
  // Only the variable's presence is checked; no connection is tried here.
  return postgres::testing::env("VANTREL_TEST_PG_URL").has_value();
}
// The message a skipped Postgres case reports, naming the variable to set.
inline constexpr const char* kNoPostgres =
    "VANTREL_TEST_PG_URL is unset (start scripts/services first)";

// Raw SQL on the store's database, for arranging and inspecting what the engine cannot: rows come
// back with every column as text ("NULL" for NULL, bytes as x'..').
class RawSql {
 public:
  // Holds exactly one of the two connections. sqlite_ set means SQLite, otherwise pg_.
  explicit RawSql(const std::string& sqlite_path) : sqlite_(std::make_unique<RawDb>(sqlite_path)) {}
  // Takes the PostgreSQL connection by value and keeps it for this object's life.
  explicit RawSql(pg::Connection conn) : pg_(std::move(conn)) {}

  void exec(const std::string& sql) {
    // SQLite statements run through RawDb; Postgres errors below are reported against the test
    // without stopping it.
    if (sqlite_) return sqlite_->exec(sql);
    auto st = pg_->batch(sql);
    // A failed batch adds a non-fatal failure naming the SQL, and the test goes on.
    EXPECT_TRUE(st.ok()) << sql << ": " << st.error().message;
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    // On Postgres each row's cells are turned into text by cell_text, so both backends return the
    // same shape.
    if (sqlite_) return sqlite_->rows(sql);
    std::vector<std::vector<std::string>> out;
    auto rows = pg_->query(sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message;
    // A failed query returns no rows after recording the failure, so callers see an empty result
    // rather than a crash.
    if (!rows.ok()) return out;
    for (const pg::Row& row : *rows) {
      std::vector<std::string> cells;
      // One string per column, in column order.
      for (int i = 0; i < row.columns(); ++i)
        cells.push_back(cell_text(row, i));
      out.push_back(std::move(cells));
    }
    return out;
  }
  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

 private:
  static std::string cell_text(const pg::Row& row, int i) {
    // NULL is checked before the type, so a NULL of any column type gives "NULL".
    if (row.is_null(i)) return "NULL";
    switch (row.column_type(i)) {
      case pg::oid::kInt8:
        // Integers are printed in decimal; for example an int8 of -5 gives "-5".
        return std::to_string(row.int8(i).value());
      case pg::oid::kInt4:
        return std::to_string(row.int4(i).value());
      case pg::oid::kBool:
        // Booleans become "1" or "0" rather than words.
        return row.boolean(i).value() ? "1" : "0";
      case pg::oid::kBytea: {
        std::string hex = "x'";
        static const char* digits = "0123456789abcdef";
        // Each byte becomes two lowercase hex digits: the high four bits, then the low four. For
        // example, the bytes 0x01 and 0xFF give x'01ff', and an empty value gives x''.
        const std::vector<std::uint8_t> bytes = row.bytea(i).value();
        for (std::uint8_t b : bytes) {
          hex += digits[b >> 4];
          hex += digits[b & 15];
        }
        return hex + "'";
      }
      default:
        // Every other type comes back in the server's own text form.
        return row.text(i).value();
    }
  }

  // Null on Postgres.
  std::unique_ptr<RawDb> sqlite_;
  // Empty on SQLite.
  std::optional<pg::Connection> pg_;
};

// The S3 emulator of scripts/services under a key prefix of its own (so a test sees only what it
// stored), or none when VANTREL_TEST_S3_ENDPOINT is unset.
inline std::optional<content::S3Config> s3_test_config() {
  // With no endpoint set, every S3 case should skip with kNoS3.
  const std::optional<std::string> endpoint = postgres::testing::env("VANTREL_TEST_S3_ENDPOINT");
  if (!endpoint) return std::nullopt;
  content::S3Config c;
  // Bucket and region fall back to fixed defaults when their variables are unset.
  c.bucket = postgres::testing::env("VANTREL_TEST_S3_BUCKET").value_or("vantrel-test");
  c.region = postgres::testing::env("VANTREL_TEST_S3_REGION").value_or("us-east-1");
  c.endpoint = *endpoint;
  // Plain HTTP is allowed, since the emulator is reached at the given endpoint as it stands.
  c.allow_http = true;
  // Fixed credentials for the emulator, the same for every test.
  c.access_key_id = "testing";
  c.secret_access_key = "testing";
  std::random_device rd;
  // Two draws from std::random_device make the prefix, for example "test-123-456". Each call gets
  // its own, so tests running at the same time do not see each other's objects.
  c.prefix = "test-" + std::to_string(rd()) + "-" + std::to_string(rd());
  return c;
}
// The message a skipped S3 case reports.
inline constexpr const char* kNoS3 =
    "VANTREL_TEST_S3_ENDPOINT is unset (start scripts/services first)";

// A client of that emulator with the options and retries every client gets by default.
inline objstore::Result<std::shared_ptr<objstore::S3Client>> s3_test_client(
    const content::S3Config& config) {
  // Builds the client from the given config with the default client options and retry settings;
  // errors come back in the Result.
  return objstore::make_s3_client(config, objstore::client_options(), objstore::retry_config());
}

// A fresh metadata store: a SQLite file at sqlite_path, or a database of its own on the PostgreSQL
// server (dropped, sessions and all, with this value). Make a Postgres one only when
// postgres_available().
class MetaDb {
 public:
  MetaDb(MetaKind kind, std::string sqlite_path) {
    // sqlite_path is ignored on Postgres; each Postgres MetaDb gets a fresh database of its own.
    if (kind == MetaKind::Postgres) {
      pg_db_ = std::make_unique<postgres::testing::TempDatabase>();
    } else {
      sqlite_path_ = std::move(sqlite_path);
    }
    // The constructor's own handle is made the same way as any later open_again(), after the
    // database or path is in place.
    store_ = open_again();
  }

  // The shared handle made at construction; it lives as long as this MetaDb.
  const std::shared_ptr<MetadataStore>& store() const { return store_; }
  // True exactly when a PostgreSQL database was made.
  bool on_postgres() const { return pg_db_ != nullptr; }
  // The PostgreSQL database's connection string (empty on SQLite).
  std::string url() const { return pg_db_ ? pg_db_->url() : std::string(); }
  // Empty on Postgres.
  const std::string& sqlite_path() const { return sqlite_path_; }

  // A second, independent handle on the same database (its own connection or pool).
  std::shared_ptr<MetadataStore> open_again() const {
    // Connects by the temporary database's URL; each call gives a separate connection or pool.
    if (pg_db_) return must(postgres::PostgresMetadataStore::connect(pg_db_->url()));
    // Opens the same file again, so two handles can race on one database.
    return must(sqlite::SqliteMetadataStore::open(sqlite_path_));
  }

  // A raw connection on the database, for arranging what the engine cannot.
  RawSql raw() const { return pg_db_ ? RawSql(pg_db_->raw()) : RawSql(sqlite_path_); }

 private:
  // Dropping it takes the database with it, which is why store_ must be declared after it.
  std::unique_ptr<postgres::testing::TempDatabase> pg_db_;
  std::string sqlite_path_;
  // Declared after pg_db_: its connections close before the database is dropped.
  std::shared_ptr<MetadataStore> store_;
};

// An initialised Fs on a fresh metadata store and a fresh content store of the parameter's kind.
class EngineTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp early, with meta_db, hooked, fs and the rest still null; the test
    // body is then skipped.
    if (GetParam() == StoreKind::Postgres) {
      if (!postgres_available()) GTEST_SKIP() << kNoPostgres;
      meta_db = std::make_unique<MetaDb>(MetaKind::Postgres, "");
    } else {
      // The SQLite file sits in this test's temporary directory, so each test starts with an empty
      // database.
      meta_db = std::make_unique<MetaDb>(MetaKind::Sqlite, tmp.file("meta.db"));
    }
    meta_store = meta_db->store();
    // Fs is given hooked rather than meta_store, so every metadata call the engine makes passes
    // the hooks.
    hooked = std::make_shared<HookedStore>(meta_store);
    if (GetParam() == StoreKind::Memory) {
      // Memory is the only kind with an in-memory content store; Local and Postgres both keep
      // content under the temporary directory.
      base = content::ObjectContentStore::in_memory();
    } else {
      base = must(content::LocalCasStore::open(tmp.path() / "content"));
    }
    // The fault wrapper sits between Fs and the real content store, so tests can fail content
    // operations while base stays reachable directly.
    faulty = std::make_shared<FaultStore>(base);
    // Fs gets the hooked metadata store, the faulting content store, the fixture's clock and a
    // fresh ACL cache, rooted at kRootIno.
    fs = std::make_unique<Fs>(hooked, faulty, clock, std::make_shared<AclCache>(), kRootIno);
    auto done = fs->init();
    // A failed init stops the test with the store's message.
    ASSERT_TRUE(done.ok()) << done.error().message();
    // Counts are reset after init, so a test's counts cover only what it did itself.
    faulty->reset_counts();
  }

  // Follows the parameter rather than the store; it is true even when the case was skipped.
  bool on_postgres() const { return GetParam() == StoreKind::Postgres; }

  // A second, independent handle on the same database (its own connection or pool).
  std::shared_ptr<MetadataStore> open_again() { return meta_db->open_again(); }

  // A raw connection on the store's database, for arranging what the engine cannot.
  RawSql raw() { return meta_db->raw(); }

  // Declared first, so it is destroyed last, after the stores that use files under it.
  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  // The metadata store under test, whichever backend the parameter names.
  std::shared_ptr<MetadataStore> meta_store;
  std::shared_ptr<HookedStore> hooked;
  // The real content store, below the fault wrapper; writing here bypasses every injected fault.
  content::ContentStoreRef base;
  // The content store Fs writes through; its counts start at zero for the test body.
  std::shared_ptr<FaultStore> faulty;
  // Starts at a fixed second rather than the wall clock, so stored times are the same on every
  // run; tests move it forward by hand.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  // Built last in SetUp, after every store it uses.
  std::unique_ptr<Fs> fs;
};

// Deterministic incompressible test bytes.
inline Bytes pattern(std::size_t n, std::uint64_t seed = 1) {
  // Filled in place, one byte per step.
  std::string s(n, '\0');
  // The seed is mixed into the starting state, with 1 added so that seed 0 starts at 1. An
  // xorshift state of zero would stay zero and give only zero bytes.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    // One xorshift step per byte, with shifts 13, 7 and 17. The same n and seed always give the
    // same bytes.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each byte is the state's top eight bits. For example, pattern(3) and pattern(5) share their
    // first three bytes, since the stream depends only on the seed.
    s[i] = static_cast<char>(x >> 56);
  }
  return Bytes(std::move(s));
}

inline Bytes bytes_of(std::string_view s) {
  return Bytes::copy_of(s);
}

}  // namespace vantrel::engine_testing
