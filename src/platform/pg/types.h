// Statement parameters and result rows, both in PostgreSQL's binary format.
//
// A `Param` is one encoded parameter with an explicit type OID, so the server checks it against
// the placeholder's type; `inferred()` drops the OID and lets the server read the bytes as the type
// it inferred (for values whose column type is known only at run time). A `Row` reads a column
// only after checking its type OID, its format and its nullness: a wrong type fails the read with a
// clear error instead of converting. `Rows` and `Row` share one immutable result; copies are cheap,
// and a result may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg/error.h"

struct pg_result;

namespace vantrel::pg {

using Oid = std::uint32_t;

namespace oid {
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kInt8Array = 1016;
inline constexpr Oid kVarchar = 1043;
}  // namespace oid

// The name of a type OID for messages ("int8", "text", ... or "oid 1234").
std::string type_name(Oid type);

class Param {
 public:
  static Param null() { return Param(0, {}, true); }
  static Param int8(std::int64_t v);
  static Param int4(std::int32_t v);
  static Param text(std::string_view v) { return Param(oid::kText, std::string(v), false); }
  static Param bytea(std::string_view v) { return Param(oid::kBytea, std::string(v), false); }
  static Param bytea(std::span<const std::uint8_t> v) {
    return Param(oid::kBytea, std::string(reinterpret_cast<const char*>(v.data()), v.size()),
                 false);
  }
  static Param boolean(bool v) { return Param(oid::kBool, std::string(1, v ? '\1' : '\0'), false); }
  static Param float8(double v);
  static Param int8_array(std::span<const std::int64_t> v);

  // The same bytes without a type OID: the server decides the type from the statement.
  Param inferred() && {
    type_ = 0;
    return std::move(*this);
  }

  Oid type() const { return type_; }
  bool is_null() const { return null_; }
  const std::string& bytes() const { return bytes_; }

 private:
  Param(Oid type, std::string bytes, bool null)
      : type_(type), bytes_(std::move(bytes)), null_(null) {}
  Oid type_;
  std::string bytes_;
  bool null_;
};

class Row {
 public:
  int columns() const;
  std::string column_name(int col) const;
  Oid column_type(int col) const;
  bool is_null(int col) const;

  // Each getter fails (kind kType) when the column is out of range, not in binary format, of
  // another type, or NULL (the opt_ forms return none for NULL).
  Result<std::int64_t> int8(int col) const;
  Result<std::int32_t> int4(int col) const;
  Result<std::string> text(int col) const;  // text or varchar
  Result<std::vector<std::uint8_t>> bytea(int col) const;
  Result<bool> boolean(int col) const;
  Result<double> float8(int col) const;
  Result<std::optional<std::int64_t>> opt_int8(int col) const;
  Result<std::optional<std::int32_t>> opt_int4(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::optional<std::vector<std::uint8_t>>> opt_bytea(int col) const;
  Result<std::optional<bool>> opt_boolean(int col) const;
  Result<std::optional<double>> opt_float8(int col) const;

  // The raw binary value (text or bytea), valid while a copy of this row or its Rows lives.
  Result<std::optional<std::string_view>> raw(int col, std::initializer_list<Oid> accepted) const;

 private:
  friend class Rows;
  Row(std::shared_ptr<const pg_result> res, int row) : res_(std::move(res)), row_(row) {}
  Result<std::optional<std::string_view>> field(int col, std::initializer_list<Oid> accepted,
                                                int fixed_size) const;
  std::shared_ptr<const pg_result> res_;
  int row_;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const pg_result> res);
  int size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  Row operator[](int i) const { return Row(res_, i); }

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Rows* rows, int i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_ = nullptr;
    int i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, rows_); }

 private:
  std::shared_ptr<const pg_result> res_;
  int rows_ = 0;
};

}  // namespace vantrel::pg
