/*
 * Tests the table of short names, first step by step with a few names that are nearly alike, then
 * with thousands of random adds and removals mirrored in a std::map. The map's emplace, like the
 * table's add, keeps the number filed first, so the two should agree throughout.
 */
#include "platform/posix/fat/fat_name_table.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Pads text with blanks to the 11 bytes of a short name; text may be no longer than that. "README
// TX" thus differs from "README  TXT" in its last byte only.
std::string field(const char* text) {
  std::string name(kShortNameBytes, ' ');
  memcpy(&name[0], text, strlen(text));
  return name;
}

// The pointer lives no longer than name; a temporary passed here lasts until the end of the full
// expression, long enough for the call around it.
const uint8_t* bytes(const std::string& name) {
  return reinterpret_cast<const uint8_t*>(name.data());
}

TEST(FatNameTableTest, TheFirstNumberFiledUnderANameStays) {
  FatNameTable table;
  // Looks up a name before the table has any slots.
  EXPECT_EQ(table.find(bytes(field("A"))), FatNameTable::kNone);
  table.add(bytes(field("README  TXT")), 4);
  table.add(bytes(field("README  TXT")), 9);
  table.add(bytes(field("README  TX")), 5);
  EXPECT_EQ(table.find(bytes(field("README  TXT"))), 4u);
  EXPECT_EQ(table.find(bytes(field("README  TX"))), 5u);
  EXPECT_EQ(table.find(bytes(field("README  TXU"))), FatNameTable::kNone);
  EXPECT_EQ(table.size(), 2u);
  table.remove(bytes(field("NOTHERE")));
  table.remove(bytes(field("README  TXT")));
  EXPECT_EQ(table.find(bytes(field("README  TXT"))), FatNameTable::kNone);
  EXPECT_EQ(table.find(bytes(field("README  TX"))), 5u);
  table.add(bytes(field("README  TXT")), 9);
  EXPECT_EQ(table.find(bytes(field("README  TXT"))), 9u);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(bytes(field("README  TX"))), FatNameTable::kNone);
}

// Names that differ only in their last bytes, and others at random, through
// growth and removals in any order: every name is found as a map finds it,
// so that no removal cuts a probe short.
TEST(FatNameTableTest, AgreesWithAMapThroughAddsAndRemovals) {
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) {
    char text[16];
    snprintf(text, sizeof text, "F%07d%03d", i / 7, i % 7);
    names.push_back(std::string(text, kShortNameBytes));
  }
  // The fixed seed makes every run take the same steps, so a failure can be repeated.
  std::mt19937 random(19);
  for (int i = 0; i < 200; ++i) {
    std::string name(kShortNameBytes, ' ');
    for (char& c : name)
      c = static_cast<char>(random() % 256);
    names.push_back(name);
  }
  FatNameTable table;
  std::map<std::string, uint32_t> expected;
  for (int step = 0; step < 20000; ++step) {
    const std::string& name = names[random() % names.size()];
    if (random() % 3 == 0) {
      table.remove(bytes(name));
      expected.erase(name);
    } else {
      // The step serves as the number, so adding a name that is already in offers a different
      // number, which must not replace the first.
      table.add(bytes(name), static_cast<uint32_t>(step));
      expected.emplace(name, static_cast<uint32_t>(step));
    }
    if (step % 500 != 0)
      continue;
    ASSERT_EQ(table.size(), expected.size());
    // Names that are out are looked up too, and must give kNone.
    for (const std::string& each : names) {
      auto found = expected.find(each);
      uint32_t number = found == expected.end() ? FatNameTable::kNone : found->second;
      ASSERT_EQ(table.find(bytes(each)), number) << "at step " << step;
    }
  }
}

}  // namespace
