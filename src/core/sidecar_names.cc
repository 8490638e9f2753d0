#include "core/sidecar_names.h"

#include "core/hash.h"
#include "core/types.h"

namespace vantrel::sidecar {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The path as the engine reads it ("//d/f.txt/" is "/d/f.txt"): every name and key below is made of
// it, so that each spelling of one file finds the same sidecar and rows.
std::string read_as(std::string_view path) {
  return engine::suggestion_place(path);
}

}  // namespace

std::string flat_name(std::string_view path) {
  const std::string read = read_as(path);
  std::string out;
  out.reserve(read.size() * 2);
  for (const char c : read) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string tree_name(std::string_view path) {
  return "t" + flat_name(path);
}

std::string held_name(std::string_view sidecar_name) {
  return "h" + std::string(sidecar_name);
}

std::string opened_key(std::string_view sidecar_path) {
  return "coedit.opened:" + Hash::of(read_as(sidecar_path)).to_hex();
}

std::optional<std::string> opened_key_of_sidecar(std::string_view spelled) {
  const std::string read = read_as(spelled);
  const std::string_view path = read;
  if (!path.starts_with(kDir) || path.size() <= kDir.size() || path[kDir.size()] != '/')
    return std::nullopt;
  const std::string_view name = path.substr(kDir.size() + 1);
  // Flat sidecars are named by hex alone; tree sidecars and held files by a letter first.
  if (name.empty() || name.find('/') != std::string_view::npos || name.front() == 't' ||
      name.front() == 'h')
    return std::nullopt;
  return opened_key(path);
}

bool opened_row_holds_state(std::string_view row) {
  const std::size_t over = row.find(' ');
  return over != std::string_view::npos && row.find(' ', over + 1) != std::string_view::npos;
}

bool opened_row_over_nothing(std::string_view row) {
  if (!opened_row_holds_state(row)) return false;
  const std::size_t over = row.find(' ') + 1;
  return row.substr(over, row.find(' ', over) - over) == "-";
}

std::string started_prefix(std::string_view path) {
  return "coedit.started:" + Hash::of(read_as(path)).to_hex() + ":";
}

std::string opened_index_key(std::string_view sidecar_path) {
  return opened_key(sidecar_path) + ":parked";
}

std::optional<std::string> document_of(std::string_view name) {
  // Hex digits hold no 'h' and no 't', so the forms cannot be confused.
  if (!name.empty() && name.front() == 'h') name.remove_prefix(1);
  if (!name.empty() && name.front() == 't') name.remove_prefix(1);
  if (name.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(name.size() / 2);
  for (std::size_t i = 0; i < name.size(); i += 2) {
    const int hi = digit_value(name[i]);
    const int lo = digit_value(name[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::optional<std::string> document_guarding(std::string_view normal_path) {
  if (!normal_path.starts_with(kDir) || normal_path.size() <= kDir.size() + 1 ||
      normal_path[kDir.size()] != '/') {
    return std::nullopt;
  }
  std::string_view name = normal_path.substr(kDir.size() + 1);
  name = name.substr(0, name.find('/'));
  return document_of(name);
}

}  // namespace vantrel::sidecar
