// Test helpers for the identity, review, feed, access, trash and dump tables: a store file with a
// second workspace, and checks of the error a failed call returns.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sqlite/test_util.h"

namespace vantrel::sqlite::testing {

// The store of StoreFixture (workspace 1) and a handle on a second workspace of the same file.
struct TwoWorkspaces : StoreFixture {
  std::shared_ptr<MetadataStore> ws1;
  std::shared_ptr<MetadataStore> ws2;
  std::int64_t ws2_id = 0;
  std::int64_t ws2_root = 0;

  void SetUp() override {
    StoreFixture::SetUp();
    if (HasFatalFailure()) return;
    auto root = store->create_workspace("second");
    ASSERT_TRUE(root.ok()) << root.error().message();
    ws2_id = root->id;
    ws2_root = root->root_ino;
    ws1 = store;
    ws2 = store->with_workspace(ws2_id);
  }
};

// The error of a result that must have failed (a success is reported and gives a NotFound).
template <class T>
VantrelError failure(const Result<T>& r) {
  if (r.ok()) {
    ADD_FAILURE() << "expected a failure";
    return VantrelError::NotFound("<succeeded>");
  }
  return r.error();
}

inline void expect_fatal_backend(const VantrelError& e) {
  EXPECT_EQ(e.kind(), ErrorKind::Backend) << e.message();
  EXPECT_EQ(e.error_class(), ErrorClass::Fatal) << e.message();
  EXPECT_EQ(e.origin(), BackendOrigin::Metadata) << e.message();
}

}  // namespace vantrel::sqlite::testing
