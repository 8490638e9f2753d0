// Damaged objects in every store stack: a read fails as corrupt, the object leaves service with its
// bytes kept aside, and a put of the same bytes stores a good copy again. Then each store's own
// set_aside: what it moves, and what it keeps (intact objects, staged copies, absent ones).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "content/encrypted_assembly.h"
#include "content/encrypted_store.h"
#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "content/read_cache.h"
#include "content/testing/temp_dir.h"
#include "content/verifying_store.h"
#include "core/text.h"

namespace vantrel::content {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kBody(3000, 'b');

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void flip_file(const fs::path& p, std::size_t at) {
  std::string data = slurp(p);
  ASSERT_LT(at, data.size()) << p;
  data[at] = static_cast<char>(data[at] ^ 0x10);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

void flip_object(ObjectContentStore& store, const Hash& h) {
  auto body = store.client()->get(store.path_for(h));
  ASSERT_TRUE(body.ok());
  (*body)[7] = static_cast<char>((*body)[7] ^ 0x10);
  ASSERT_TRUE(store.client()->put(store.path_for(h), *body).ok());
}

bool kept_in(ObjectContentStore& store, const Hash& h) {
  return store.client()->get(store.damaged_path_for(h)).ok();
}

// One stack: the store to use, how to damage the object stored for h, and whether its damaged
// bytes were kept aside.
struct Stack {
  ContentStoreRef store;
  std::function<void(const Hash&)> damage;
  std::function<bool(const Hash&)> kept;
};

Stack local_stack(const TempDir& dir) {
  auto cas = LocalCasStore::open(dir / "cas").value();
  return {std::make_shared<VerifyingStore>(cas),
          [cas](const Hash& h) { flip_file(cas->path_for(h), 7); },
          [cas](const Hash& h) { return fs::exists(cas->damaged_path_for(h)); }};
}

Stack packed_stack(const TempDir& dir) {
  auto data = LocalCasStore::open(dir / "data").value();
  auto index = LocalCasStore::open(dir / "index").value();
  auto packed = PackStore::new_(data, index);
  return {std::make_shared<VerifyingStore>(packed),
          [=](const Hash& h) {
            const PackLoc loc = packed->locate(h).value().value();
            flip_file(data->path_for(loc.pack), loc.offset + 7);
          },
          [=](const Hash& h) {
            // The locator is kept aside; the pack stays until repacking.
            return fs::exists(index->damaged_path_for(h)) && data->list().value().size() == 1;
          }};
}

Stack encrypted_stack(const TempDir& dir) {
  auto cas = LocalCasStore::open(dir / "cas").value();
  return {std::make_shared<VerifyingStore>(encrypted_content(cas, "pass").value()),
          [cas](const Hash& h) { flip_file(cas->path_for(h), 7); },
          [cas](const Hash& h) { return fs::exists(cas->damaged_path_for(h)); }};
}

Stack memory_stack(const TempDir&) {
  auto remote = ObjectContentStore::in_memory();
  return {std::make_shared<VerifyingStore>(remote),
          [remote](const Hash& h) { flip_object(*remote, h); },
          [remote](const Hash& h) { return kept_in(*remote, h); }};
}

Stack cached_stack(const TempDir& dir) {
  auto remote = ObjectContentStore::in_memory();
  CacheConfig cfg;
  cfg.dir = dir / "cache";
  auto cache = LocalCasStore::open(cfg.dir).value();
  return {cached_content(remote, cfg).value(),
          [=](const Hash& h) {
            flip_object(*remote, h);
            if (fs::exists(cache->path_for(h))) flip_file(cache->path_for(h), 7);
          },
          [remote](const Hash& h) { return kept_in(*remote, h); }};
}

TEST(DamagedObjects, EveryStackRefusesThemAndARewriteMendsThem) {
  const std::pair<const char*, Stack (*)(const TempDir&)> stacks[] = {
      {"local", local_stack},   {"packed", packed_stack}, {"encrypted", encrypted_stack},
      {"memory", memory_stack}, {"cached", cached_stack},
  };
  for (const auto& [name, make] : stacks) {
    SCOPED_TRACE(name);
    TempDir dir;
    Stack s = make(dir);
    const Bytes body = Bytes::copy_of(kBody);
    const Hash h = s.store->put(body).value();
    ASSERT_TRUE(s.store->flush().ok());
    s.damage(h);

    Result<Bytes> got = s.store->get(h);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Corrupt);
    EXPECT_TRUE(s.kept(h));
    EXPECT_FALSE(s.store->has(h).value());
    EXPECT_TRUE(s.store->list().value().empty());
    EXPECT_TRUE(s.store->list_with_age().value().empty());

    ASSERT_EQ(s.store->put(body).value(), h);
    ASSERT_TRUE(s.store->flush().ok());
    EXPECT_EQ(s.store->get(h).value(), body);
    EXPECT_EQ(s.store->get_range(h, 10, 5).value().view(), kBody.substr(10, 5));

    // A range of a damaged object fails as well.
    s.damage(h);
    Result<Bytes> range = s.store->get_range(h, 2000, 5);
    ASSERT_FALSE(range.ok());
    EXPECT_EQ(range.error().kind(), ErrorKind::Corrupt);
  }
}

// What a stored object stands on, damaged without touching its address: a local object file, or
// a packed member's locator or pack. A store must not call such an object present: reuse answers
// false, and a put of the same bytes stores them again, so that what it acknowledges reads back;
// where nothing can take the damaged file's place (a directory), the put fails instead. The
// damage is done behind the store's back, as by anything else on the host: the stores are opened
// again over it (a store value answers reuse from what it dated itself within the margin).
TEST(UnservableObjects, ReuseSaysNoAndAPutStoresThemAgain) {
  enum class Layout { Local, Packed };
  struct Case {
    const char* name;
    Layout layout;
    bool needs_non_root;  // root opens files whatever their mode
    bool put_fails;
    // The file to damage: the object's own, its locator (packed) or its pack (packed).
    enum class Target { Object, Locator, Pack } target;
    std::function<void(const fs::path&)> damage;
  };
  const auto link_to_itself = [](const fs::path& f) {
    fs::remove(f);
    ASSERT_EQ(::symlink(f.filename().c_str(), f.c_str()), 0);
  };
  const auto unreadable = [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0), 0); };
  const auto emptied = [](const fs::path& f) { std::ofstream(f, std::ios::trunc); };
  const auto directory = [](const fs::path& f) {
    fs::remove(f);
    fs::create_directory(f);
  };
  const auto removed = [](const fs::path& f) { fs::remove(f); };
  const auto cut_short = [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); };
  using T = Case::Target;
  const Case cases[] = {
      {"local: empty file", Layout::Local, false, false, T::Object, emptied},
      {"local: directory", Layout::Local, false, true, T::Object, directory},
      {"local: link to itself", Layout::Local, false, false, T::Object, link_to_itself},
      {"packed: locator is a link to itself", Layout::Packed, false, false, T::Locator,
       link_to_itself},
      {"packed: locator unreadable", Layout::Packed, true, false, T::Locator, unreadable},
      {"packed: pack gone", Layout::Packed, false, false, T::Pack, removed},
      {"packed: pack is a link to itself", Layout::Packed, false, false, T::Pack, link_to_itself},
      {"packed: pack unreadable", Layout::Packed, true, false, T::Pack, unreadable},
      {"packed: pack cut short", Layout::Packed, false, false, T::Pack, cut_short},
  };
  for (const Case& c : cases) {
    if (c.needs_non_root && ::geteuid() == 0) continue;
    for (const Durability durability : {Durability::EachPut, Durability::AtFlush}) {
      SCOPED_TRACE(
          fmt("{}, {}", c.name, durability == Durability::EachPut ? "each put" : "at flush"));
      TempDir dir;
      std::shared_ptr<LocalCasStore> data, index;
      ContentStoreRef store;
      std::shared_ptr<PackStore> packed;
      auto open = [&] {
        store = packed = nullptr;
        data = LocalCasStore::open(dir / "data", durability).value();
        index = LocalCasStore::open(dir / "index", durability).value();
        store = data;
        if (c.layout == Layout::Packed) store = packed = PackStore::new_(data, index);
      };
      open();
      const Bytes body = Bytes::copy_of(kBody);
      const Hash h = store->put(body).value();
      ASSERT_TRUE(store->flush().ok());
      fs::path file = data->path_for(h);
      if (c.target == T::Locator) file = index->path_for(h);
      if (c.target == T::Pack) file = data->path_for(packed->locate(h).value().value().pack);
      c.damage(file);
      open();

      const Result<bool> reused = store->reuse(h);
      ASSERT_TRUE(reused.ok()) << reused.error().message();
      EXPECT_FALSE(*reused);
      const Result<std::optional<Bytes>> read = store->reuse_and_get(h);
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_FALSE(read->has_value());

      const Result<Hash> put = store->put(body);
      Result<void> flushed = put.ok() ? store->flush() : Result<void>(put.error());
      if (c.put_fails) {
        EXPECT_FALSE(flushed.ok());
        EXPECT_FALSE(store->reuse(h).value());
        // Nothing stays pending that would fail every later flush.
        ASSERT_TRUE(store->put(Bytes::copy_of(std::string_view("other bytes"))).ok());
        EXPECT_TRUE(store->flush().ok());
        continue;
      }
      ASSERT_TRUE(flushed.ok()) << flushed.error().message();
      const Result<Bytes> got = store->get(h);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, body);
      EXPECT_TRUE(store->reuse(h).value());
      EXPECT_EQ(store->reuse_and_get(h).value(), std::optional<Bytes>(body));
    }
  }
}

// An object file cut short at a local or encrypted store's path (a copy another writer left
// half-written, a disk that filled) is not the object: a put of the same bytes writes it again in
// place, so what a write acknowledges reads back, and a reuse with the bytes in hand calls it
// gone.
TEST(UnservableObjects, AFileCutShortIsWrittenAgainByAPut) {
  const std::string pass = "passphrase", salt = "0123456789abcdef";
  for (const bool encrypted : {false, true}) {
    for (const Durability durability : {Durability::EachPut, Durability::AtFlush}) {
      SCOPED_TRACE(fmt("{}, {}", encrypted ? "encrypted" : "local",
                       durability == Durability::EachPut ? "each put" : "at flush"));
      TempDir dir;
      std::shared_ptr<LocalCasStore> local;
      ContentStoreRef store;
      auto open = [&] {
        store = nullptr;
        local = LocalCasStore::open(dir / "cas", durability).value();
        store = local;
        if (encrypted) {
          store =
              EncryptedStore::from_passphrase(
                  local, std::span(reinterpret_cast<const std::uint8_t*>(pass.data()), pass.size()),
                  std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()))
                  .value();
        }
      };
      open();
      const Bytes body = Bytes::copy_of(kBody);
      const Hash h = store->put(body).value();
      ASSERT_TRUE(store->flush().ok());
      const fs::path file = local->path_for(h);
      const std::uintmax_t whole = fs::file_size(file);
      fs::resize_file(file, whole / 2);
      open();
      if (!encrypted) {
        // The bytes in hand tell the size the file must have.
        EXPECT_FALSE(store->reuse_with(h, body).value());
      }

      ASSERT_TRUE(store->put(body).ok());
      ASSERT_TRUE(store->flush().ok());
      EXPECT_EQ(fs::file_size(file), whole);
      const Result<Bytes> got = store->get(h);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, body);
    }
  }
}

TEST(SetAside, LocalStoreMovesOnlyDamagedObjects) {
  TempDir dir;
  auto cas = LocalCasStore::open(dir.path()).value();
  const Hash h = cas->put(Bytes::copy_of(kBody)).value();
  ASSERT_TRUE(cas->set_aside(h).ok());  // intact: stays
  EXPECT_TRUE(cas->has(h).value());
  EXPECT_FALSE(fs::exists(cas->damaged_path_for(h)));

  flip_file(cas->path_for(h), 0);
  const std::string damaged = slurp(cas->path_for(h));
  ASSERT_TRUE(cas->set_aside(h).ok());
  EXPECT_FALSE(cas->has(h).value());
  EXPECT_EQ(slurp(cas->damaged_path_for(h)), damaged);
  EXPECT_TRUE(cas->list().value().empty());
  EXPECT_TRUE(cas->set_aside(h).ok());  // absent: nothing to do

  // A later damage of the same object replaces the copy kept before.
  ASSERT_TRUE(cas->put(Bytes::copy_of(kBody)).ok());
  flip_file(cas->path_for(h), 1);
  ASSERT_TRUE(cas->set_aside(h).ok());
  EXPECT_EQ(slurp(cas->damaged_path_for(h)), slurp(cas->damaged_path_for(h)));
  EXPECT_NE(slurp(cas->damaged_path_for(h)), damaged);
}

TEST(SetAside, PackStoreDropsTheLocatorOfADamagedMemberOnly) {
  TempDir dir;
  auto data = LocalCasStore::open(dir / "data").value();
  auto index = LocalCasStore::open(dir / "index").value();
  auto packed = PackStore::new_(data, index);
  const Hash a = packed->put(Bytes::copy_of(kBody)).value();
  const Hash b = packed->put(Bytes::copy_of(std::string(100, 'x'))).value();
  ASSERT_TRUE(packed->flush().ok());
  const PackLoc loc = packed->locate(a).value().value();

  ASSERT_TRUE(packed->set_aside(a).ok());  // intact member: keeps its locator
  EXPECT_TRUE(packed->has(a).value());

  flip_file(data->path_for(loc.pack), loc.offset);
  ASSERT_TRUE(packed->set_aside(a).ok());
  EXPECT_FALSE(packed->has(a).value());
  EXPECT_TRUE(packed->has(b).value());
  EXPECT_EQ(packed->list().value(), std::vector<Hash>{b});
  EXPECT_TRUE(data->has(loc.pack).value());  // the pack stays until repacking

  // A staged copy is never the damaged one.
  const Hash c = packed->put(Bytes::copy_of(std::string(50, 'c'))).value();
  ASSERT_TRUE(packed->set_aside(c).ok());
  EXPECT_TRUE(packed->has(c).value());
}

TEST(SetAside, ObjectStoreCopiesADamagedObjectOutOfItsPrefix) {
  auto store = ObjectContentStore::in_memory();
  const Hash h = store->put(Bytes::copy_of(kBody)).value();
  ASSERT_TRUE(store->set_aside(h).ok());  // intact: stays
  EXPECT_TRUE(store->has(h).value());
  EXPECT_FALSE(kept_in(*store, h));

  flip_object(*store, h);
  ASSERT_TRUE(store->set_aside(h).ok());
  EXPECT_FALSE(store->has(h).value());
  EXPECT_EQ(store->damaged_path_for(h), "objects.damaged/" + h.to_hex());
  EXPECT_TRUE(kept_in(*store, h));
  EXPECT_TRUE(store->list().value().empty());
  EXPECT_TRUE(store->set_aside(h).ok());  // absent: nothing to do
}

}  // namespace
}  // namespace vantrel::content
