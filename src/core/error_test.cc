/*
 * Tests the error value and the Result wrapper. For each variant it checks the display text and
 * classification. It covers how a Backend source is shared across copies and threads, and the two
 * Io renderings. Three helpers exercise Result: parse_positive yields a value or an
 * InvalidArgument error, while check_positive and describe pass that error up through VANTREL_TRY
 * and VANTREL_TRY_ASSIGN. Expected messages are compared in full, so changing any template breaks
 * these tests.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/result.h"

namespace vantrel {
namespace {

// Each text variant is checked for its kind, its exact display and for not being retryable, since
// retryability belongs to Backend alone.
TEST(VantrelError, TextVariantsDisplayTheirTemplates) {
  struct Case {
    VantrelError error;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {VantrelError::NotFound("/x"), ErrorKind::NotFound, "not found: /x"},
      {VantrelError::AlreadyExists("a"), ErrorKind::AlreadyExists, "already exists: a"},
      {VantrelError::NotADirectory("ino 7"), ErrorKind::NotADirectory, "not a directory: ino 7"},
      {VantrelError::IsADirectory("/d"), ErrorKind::IsADirectory, "is a directory: /d"},
      {VantrelError::NotEmpty("/d"), ErrorKind::NotEmpty, "directory not empty: /d"},
      {VantrelError::InvalidPath("p"), ErrorKind::InvalidPath, "invalid path: p"},
      {VantrelError::InvalidArgument("x"), ErrorKind::InvalidArgument, "invalid argument: x"},
      {VantrelError::Conflict("c"), ErrorKind::Conflict, "conflict: c"},
      {VantrelError::Denied("no"), ErrorKind::Denied, "denied: no"},
      {VantrelError::TooLarge("big"), ErrorKind::TooLarge, "too large: big"},
      {VantrelError::Corrupt("obj"), ErrorKind::Corrupt, "corrupt object: obj"},
      {VantrelError::ContentMissing("ab"), ErrorKind::ContentMissing,
       "content missing for hash ab"},
      {VantrelError::Metadata("m"), ErrorKind::Metadata, "metadata store error: m"},
      {VantrelError::Content("c"), ErrorKind::Content, "content store error: c"},
      // The payload is inserted as given: an empty one leaves the prefix alone.
      {VantrelError::NotEmpty(""), ErrorKind::NotEmpty, "directory not empty: "},
  };
  // The last case shows an empty payload leaves the prefix with its trailing space.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_FALSE(c.error.is_retryable()) << c.message;
  }
}

TEST(VantrelError, UnsupportedFormatNamesKindFoundAndMax) {
  auto e = VantrelError::UnsupportedFormat("manifest", 2, 1);
  EXPECT_EQ(e.kind(), ErrorKind::UnsupportedFormat);
  EXPECT_EQ(e.found_version(), 2);
  EXPECT_EQ(e.max_version(), 1);
  EXPECT_EQ(e.message(),
            "unsupported manifest format version 2 (this build reads up to v1): the object was "
            "written by a newer vantrel \xE2\x80\x94 upgrade vantrel to read it");
  // 255, the largest value a version byte holds, still renders as a plain number. Only the
  // sentence's prefix is compared.
  EXPECT_TRUE(VantrelError::UnsupportedFormat("store descriptor", 255, 1)
                  .message()
                  .starts_with("unsupported store descriptor format version 255 (this build reads "
                               "up to v1): "));
}

// A BackendSource subclass with a readable code, used to check that the concrete source can be
// recovered by dynamic_cast after copies and moves.
class FakeLibraryError final : public BackendSource {
 public:
  explicit FakeLibraryError(int code) : code_(code) {}
  std::string message() const override { return "library failure " + std::to_string(code_); }
  int code() const { return code_; }

 private:
  int code_;
};

// The cases cover all three classes and both origins. The retryable column follows is_retryable():
// true for Retryable and Unavailable, false for Fatal.
TEST(VantrelError, BackendDisplaysClassOriginAndSource) {
  struct Case {
    ErrorClass cls;
    BackendOrigin origin;
    const char* message;
    bool retryable;
  };
  const Case cases[] = {
      {ErrorClass::Retryable, BackendOrigin::Metadata,
       "retryable metadata backend error: library failure 5", true},
      {ErrorClass::Unavailable, BackendOrigin::Metadata,
       "unavailable metadata backend error: library failure 5", true},
      {ErrorClass::Fatal, BackendOrigin::Metadata,
       "fatal metadata backend error: library failure 5", false},
      {ErrorClass::Fatal, BackendOrigin::Content, "fatal content backend error: library failure 5",
       false},
      {ErrorClass::Unavailable, BackendOrigin::Content,
       "unavailable content backend error: library failure 5", true},
  };
  for (const auto& c : cases) {
    auto e = VantrelError::Backend(c.cls, c.origin, std::make_shared<FakeLibraryError>(5));
    EXPECT_EQ(e.kind(), ErrorKind::Backend);
    EXPECT_EQ(e.error_class(), c.cls);
    EXPECT_EQ(e.origin(), c.origin);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.is_retryable(), c.retryable) << c.message;
  }
}

TEST(VantrelError, BackendKeepsItsSourceWholeAcrossCopiesAndThreads) {
  auto e = VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Content,
                                 std::make_shared<FakeLibraryError>(42));
  // The copy shares e's source, and the thread then owns it through the moved capture.
  VantrelError moved = e;
  std::string seen;
  std::thread t([&seen, err = std::move(moved)]() mutable {
    // dynamic_cast recovers the concrete type. "lost" would mean the source did not arrive intact.
    auto* lib = dynamic_cast<const FakeLibraryError*>(err.source().get());
    seen = lib ? std::to_string(lib->code()) + " " + err.message() : "lost";
  });
  t.join();
  EXPECT_EQ(seen, "42 fatal content backend error: library failure 42");
  // A use count of 1 after join shows the captured copy was destroyed with the thread's lambda,
  // leaving e the sole owner.
  EXPECT_EQ(e.source().use_count(), 1);  // the thread's copy is gone with the thread

  // The string overload wraps its text in a TextBackendSource, which renders the same way.
  EXPECT_EQ(VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata, "no row").message(),
            "fatal metadata backend error: no row");
}

TEST(VantrelError, IoShowsTheSystemTextAndCode) {
  // The system-category rendering uses the platform's strerror text. io_code still compares equal
  // to the portable errc condition.
  auto e = VantrelError::Io(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.message(),
            std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")");
  EXPECT_TRUE(e.io_code() == std::errc::no_such_file_or_directory);

  // With its own text, the display is that text alone, with no "(os error N)" suffix.
  auto custom =
      VantrelError::Io(std::make_error_code(std::errc::io_error), "failed to fill buffer");
  EXPECT_EQ(custom.message(), "failed to fill buffer");
  EXPECT_TRUE(custom.io_code() == std::errc::io_error);
}

TEST(VantrelError, CancelledIsAnIoErrorOfItsOwnKind) {
  // Cancellation is an Io error whose message carries the operation_canceled number. is_retryable
  // is false, so retrying stops on it.
  auto e = VantrelError::cancelled();
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_TRUE(e.is_cancelled());
  EXPECT_FALSE(e.is_retryable());
  EXPECT_NE(e.message().find("(os error " + std::to_string(ECANCELED) + ")"), std::string::npos);
  EXPECT_FALSE(VantrelError::Io(ENOENT).is_cancelled());
}

// ---- Result ------------------------------------------------------------------------------------

Result<int> parse_positive(int v) {
  // Both the error and the plain int convert implicitly to Result<int>.
  if (v <= 0) return VantrelError::InvalidArgument("not positive: " + std::to_string(v));
  return v;
}

Result<void> check_positive(int v) {
  // Returns parse_positive's error unchanged on failure and discards the value on success.
  VANTREL_TRY(parse_positive(v));
  return {};
}

Result<std::string> describe(int v) {
  // The first use declares n from the value or returns the error. The second assigns to the
  // existing s, so describe(4) yields "n=4!".
  VANTREL_TRY_ASSIGN(int n, parse_positive(v));
  std::string s = "n=" + std::to_string(n);
  VANTREL_TRY_ASSIGN(s, Result<std::string>(s + "!"));
  return s;
}

TEST(Result, CarriesValueOrError) {
  Result<int> ok = parse_positive(3);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  // Reading the error of a success, or the value of a failure, throws BadResultAccess. value_or
  // returns its fallback on failure.
  EXPECT_THROW((void)ok.error(), BadResultAccess);

  Result<int> bad = parse_positive(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid argument: not positive: -1");
  EXPECT_EQ(bad.value_or(9), 9);
  EXPECT_THROW((void)bad.value(), BadResultAccess);
}

TEST(Result, EarlyReturnMacrosPassErrorsThrough) {
  EXPECT_TRUE(check_positive(1).ok());
  EXPECT_EQ(check_positive(0).error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(describe(4).value(), "n=4!");
  // describe(-2) stops at the first assign, so the message is parse_positive's unchanged.
  EXPECT_EQ(describe(-2).error().message(), "invalid argument: not positive: -2");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  // A move-only value is taken out through value() on an rvalue Result.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
  // An optional holding nullopt is a successful Result, distinct from an error.
  Result<std::optional<int>> none = std::nullopt;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vantrel
