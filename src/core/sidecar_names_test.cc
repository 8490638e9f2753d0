#include "core/sidecar_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vantrel::sidecar {
namespace {

TEST(SidecarNames, NamesReadBackAsTheirDocument) {
  // A name is made from the path as the engine reads it, so every spelling of one file meets
  // the same document.
  const std::pair<std::string, std::string> cases[] = {
      {"/secret/doc.md", "/secret/doc.md"},
      {"//d/doc", "/d/doc"},
      {"/d/doc/", "/d/doc"},
      {"/\xc3\xa9t\xc3\xa9", "/\xc3\xa9t\xc3\xa9"}};
  for (const auto& [path, document] : cases) {
    EXPECT_EQ(document_of(flat_name(path)), document);
    EXPECT_EQ(document_of(tree_name(path)), document);
    EXPECT_EQ(document_of(held_name(flat_name(path))), document);
    EXPECT_EQ(document_of(held_name(tree_name(path))), document);
  }
  EXPECT_EQ(flat_name("/a"), "2f61");
  EXPECT_EQ(tree_name("/a"), "t2f61");
}

TEST(SidecarNames, OnlyPathsBelowTheDirectoryAreGuarded) {
  const struct {
    std::string_view path;
    std::optional<std::string> document;
  } cases[] = {
      {"/.vantrel/ydoc/2f61", "/a"},
      {"/.vantrel/ydoc/t2f61", "/a"},
      {"/.vantrel/ydoc/h2f61", "/a"},
      {"/.vantrel/ydoc/ht2f61", "/a"},
      {"/.vantrel/ydoc/th2f61", std::nullopt},
      {"/.vantrel/ydoc/2f61/below", "/a"},  // a directory squatting on the name
      {"/.vantrel/ydoc", std::nullopt},
      {"/.vantrel/ydocx/2f61", std::nullopt},
      {"/.vantrel/ydoc/2F61", std::nullopt},  // never a name the system makes
      {"/.vantrel/ydoc/2f6", std::nullopt},
      {"/.vantrel/ydoc/notes.txt", std::nullopt},
      {"/x/.vantrel/ydoc/2f61", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(document_guarding(c.path), c.document) << c.path;
}

}  // namespace
}  // namespace vantrel::sidecar
