/*
 * Encodes statement parameters into PostgreSQL's big-endian binary form and decodes binary result
 * columns back into C++ values. The Param factories build byte strings with put_be, and int8_array
 * also writes the array header. On the read side, every Row getter goes through field, which
 * checks the column index, the type OID against an accepted list, the binary format, NULL, and the
 * expected byte length before returning a view into the shared libpq result. The opt_ getters
 * decode that view with get_be, and the plain getters pass it through required so that NULL
 * becomes an error.
 */
#include "platform/pg/types.h"

#include <libpq-fe.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vantrel::pg {
namespace {

// Appends v most significant byte first: for a 32-bit value the shift runs 24, 16, 8, 0, so
// 0x01020304 appends the bytes 01 02 03 04.
template <typename U>
void put_be(std::string& out, U v) {
  for (int shift = static_cast<int>(sizeof(U) * 8) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

// Reads the first sizeof(U) bytes of in, so the caller must supply at least that many; the getters
// here ensure it through field's fixed_size check.
template <typename U>
U get_be(std::string_view in) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    v = static_cast<U>((v << 8) | static_cast<unsigned char>(in[i]));
  }
  return v;
}

// Unwraps the shared handle to libpq's PGresult, which libpq-fe.h defines as struct pg_result, so
// the forward declaration in the header matches it.
const PGresult* pq(const std::shared_ptr<const pg_result>& r) {
  return r.get();
}

}  // namespace

std::string type_name(Oid type) {
  switch (type) {
    case oid::kBool:
      return "bool";
    case oid::kBytea:
      return "bytea";
    case oid::kInt8:
      return "int8";
    case oid::kInt4:
      return "int4";
    case oid::kText:
      return "text";
    case oid::kFloat8:
      return "float8";
    case oid::kInt8Array:
      return "int8[]";
    case oid::kVarchar:
      return "varchar";
    case 21:
      return "int2";
    case 700:
      return "float4";
    case 1700:
      return "numeric";
    default:
      // Any OID not listed above falls here, so 1234 gives "oid 1234".
      return "oid " + std::to_string(type);
  }
}

Param Param::int8(std::int64_t v) {
  std::string b;
  // Casting to unsigned makes the shifts work on the two's-complement bits, so -1 encodes as eight
  // 0xFF bytes.
  put_be(b, static_cast<std::uint64_t>(v));
  return Param(oid::kInt8, std::move(b), false);
}

Param Param::int4(std::int32_t v) {
  std::string b;
  put_be(b, static_cast<std::uint32_t>(v));
  return Param(oid::kInt4, std::move(b), false);
}

Param Param::float8(double v) {
  std::string b;
  // The IEEE 754 bits are sent unchanged, in the same big-endian order as int8.
  put_be(b, std::bit_cast<std::uint64_t>(v));
  return Param(oid::kFloat8, std::move(b), false);
}

// Array binary layout: ndim, has-nulls flag, element OID, then per dimension its length and lower
// bound, then each element as a length-prefixed value (all integers 32-bit big-endian).
Param Param::int8_array(std::span<const std::int64_t> v) {
  std::string b;
  // The non-empty header is five 32-bit words (20 bytes), and each element adds a 4-byte length
  // plus 8 value bytes (12 bytes); three elements need 56 bytes.
  b.reserve(20 + v.size() * 12);
  // An empty array gets ndim 0 and no dimension entries, so its encoding is only 12 bytes.
  put_be(b, static_cast<std::uint32_t>(v.empty() ? 0 : 1));
  put_be(b, std::uint32_t{0});
  put_be(b, static_cast<std::uint32_t>(oid::kInt8));
  if (!v.empty()) {
    put_be(b, static_cast<std::uint32_t>(v.size()));
    put_be(b, std::uint32_t{1});
    for (std::int64_t x : v) {
      put_be(b, std::uint32_t{8});
      put_be(b, static_cast<std::uint64_t>(x));
    }
  }
  return Param(oid::kInt8Array, std::move(b), false);
}

// A null result yields zero rows, so a default or empty Rows iterates nothing.
Rows::Rows(std::shared_ptr<const pg_result> res)
    : res_(std::move(res)), rows_(res_ ? PQntuples(pq(res_)) : 0) {}

int Row::columns() const {
  return PQnfields(pq(res_));
}

std::string Row::column_name(int col) const {
  const char* n = PQfname(pq(res_), col);
  // PQfname returns null for a column number out of range; an empty name keeps the error messages
  // buildable.
  return n != nullptr ? n : "";
}

Oid Row::column_type(int col) const {
  return PQftype(pq(res_), col);
}

bool Row::is_null(int col) const {
  return PQgetisnull(pq(res_), row_, col) != 0;
}

Result<std::optional<std::string_view>> Row::field(int col, std::initializer_list<Oid> accepted,
                                                   int fixed_size) const {
  const PGresult* r = pq(res_);
  if (col < 0 || col >= PQnfields(r)) {
    return Error::type("column " + std::to_string(col) + " out of range: the result has " +
                       std::to_string(PQnfields(r)) + " columns");
  }
  auto describe = [&] {
    return "column " + std::to_string(col) + " (\"" + column_name(col) + "\")";
  };
  Oid type = PQftype(r, col);
  // The message names only the first accepted type, so a mismatch in opt_text reports "expected
  // text" even though varchar also passes.
  if (std::find(accepted.begin(), accepted.end(), type) == accepted.end()) {
    return Error::type(describe() + " has type " + type_name(type) + ", expected " +
                       type_name(*accepted.begin()));
  }
  // Format 1 is binary; every decoder here assumes binary bytes, so text-format columns are
  // rejected rather than misread.
  if (PQfformat(r, col) != 1) return Error::type(describe() + " is not in binary format");
  // NULL is returned before the length check, so a NULL int8 never fails the 8-byte test.
  if (PQgetisnull(r, row_, col)) return std::optional<std::string_view>();
  int len = PQgetlength(r, row_, col);
  // A fixed_size of -1 accepts any length; a 4-byte value read as int8 fails with "holds 4 bytes,
  // expected 8".
  if (fixed_size >= 0 && len != fixed_size) {
    return Error::type(describe() + " holds " + std::to_string(len) + " bytes, expected " +
                       std::to_string(fixed_size));
  }
  // The view points into libpq's result memory and stays valid only while res_ or another holder
  // of the same result lives.
  return std::optional<std::string_view>(
      std::string_view(PQgetvalue(r, row_, col), static_cast<std::size_t>(len)));
}

Result<std::optional<std::string_view>> Row::raw(int col,
                                                 std::initializer_list<Oid> accepted) const {
  return field(col, accepted, -1);
}

namespace {

// Turns an optional getter's result into the required form: NULL becomes an error.
template <typename T>
Result<T> required(Result<std::optional<T>> r, const Row& row, int col) {
  // Errors pass through unchanged; only a successful read that found NULL turns into a new error
  // naming the column.
  if (!r.ok()) return std::move(r).error();
  if (!r->has_value()) {
    return Error::type("column " + std::to_string(col) + " (\"" + row.column_name(col) +
                       "\") is NULL");
  }
  return std::move(**r);
}

}  // namespace

Result<std::optional<std::int64_t>> Row::opt_int8(int col) const {
  auto f = field(col, {oid::kInt8}, 8);
  if (!f.ok()) return std::move(f).error();
  if (!f->has_value()) return std::optional<std::int64_t>();
  // get_be yields the unsigned pattern, and the cast reinterprets it as two's complement, so eight
  // 0xFF bytes become -1.
  return std::optional<std::int64_t>(static_cast<std::int64_t>(get_be<std::uint64_t>(**f)));
}

Result<std::optional<std::int32_t>> Row::opt_int4(int col) const {
  auto f = field(col, {oid::kInt4}, 4);
  if (!f.ok()) return std::move(f).error();
  if (!f->has_value()) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>(static_cast<std::int32_t>(get_be<std::uint32_t>(**f)));
}

Result<std::optional<std::string>> Row::opt_text(int col) const {
  auto f = field(col, {oid::kText, oid::kVarchar}, -1);
  if (!f.ok()) return std::move(f).error();
  if (!f->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**f));
}

Result<std::optional<std::vector<std::uint8_t>>> Row::opt_bytea(int col) const {
  auto f = field(col, {oid::kBytea}, -1);
  if (!f.ok()) return std::move(f).error();
  if (!f->has_value()) return std::optional<std::vector<std::uint8_t>>();
  std::string_view v = **f;
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(v.begin(), v.end()));
}

Result<std::optional<bool>> Row::opt_boolean(int col) const {
  auto f = field(col, {oid::kBool}, 1);
  if (!f.ok()) return std::move(f).error();
  if (!f->has_value()) return std::optional<bool>();
  // Any nonzero byte reads as true.
  return std::optional<bool>((**f)[0] != 0);
}

Result<std::optional<double>> Row::opt_float8(int col) const {
  auto f = field(col, {oid::kFloat8}, 8);
  if (!f.ok()) return std::move(f).error();
  if (!f->has_value()) return std::optional<double>();
  return std::optional<double>(std::bit_cast<double>(get_be<std::uint64_t>(**f)));
}

Result<std::int64_t> Row::int8(int col) const {
  return required(opt_int8(col), *this, col);
}
Result<std::int32_t> Row::int4(int col) const {
  return required(opt_int4(col), *this, col);
}
Result<std::string> Row::text(int col) const {
  return required(opt_text(col), *this, col);
}
Result<std::vector<std::uint8_t>> Row::bytea(int col) const {
  return required(opt_bytea(col), *this, col);
}
Result<bool> Row::boolean(int col) const {
  return required(opt_boolean(col), *this, col);
}
Result<double> Row::float8(int col) const {
  return required(opt_float8(col), *this, col);
}

}  // namespace vantrel::pg
