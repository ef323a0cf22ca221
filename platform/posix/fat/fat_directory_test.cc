// Directories: the root's room, growth, long-name entries, which entry a
// new file takes, listings, and directories that lie.
#include "platform/posix/fat/fat_image_test.h"

namespace {

// The root lies in a fixed area between the FATs and the data, so find_slots() answers kNoEntry at
// its last slot where a subdirectory would grow. A name is thus refused while the disk still has
// plenty of free clusters.
TEST_F(FatImageTest, RootDirectoryHoldsItsEntriesAndNoMore) {
  std::string image = make_image(dir_, "root.img", 1440);
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    // The root of a 1440K disk is 14 sectors of 16 entries, 224 in all. Names this short need one
    // entry apiece, so F0 to F223 fill it exactly.
    for (int i = 0; i < 224; ++i)
      ASSERT_EQ(put(fat.get(), kRootDirectory, ("F" + std::to_string(i)).c_str(), "x"), "") << i;
    FatStatus status;
    EXPECT_FALSE(fat->create(kRootDirectory, new_file("ONEMORE"), &status));
    EXPECT_EQ(status, FatStatus::kNoEntry);
    // A removed file's entry is free again, for one entry and no more.
    ASSERT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, "F7")), FatStatus::kOk);
    // Long entries carry a checksum of the short name they precede, so they are built from the
    // same field that the file is made under. Otherwise the refusal could come from the name check
    // and not from the lack of room.
    uint8_t field[kShortNameBytes];
    short_name_field("LONGER", field);
    // The name has 13 units, which is just what one long entry holds. With the short entry the
    // file needs two slots in a row.
    std::vector<Entry> long_ones = long_entries(u"a longer name", field);
    FatNewFile longer = new_file("LONGER");
    longer.long_entries = long_ones[0].data();
    longer.long_entry_count = 1;
    // The free run is entry 7 alone: F8 right behind it sets the run in find_slots() back to zero,
    // and the scan then meets the end of the root.
    EXPECT_FALSE(fat->create(kRootDirectory, longer, &status));
    EXPECT_EQ(status, FatStatus::kNoEntry);
    // The refused create must not have held entry 7, or this one-entry name would find no room
    // either.
    EXPECT_EQ(put(fat.get(), kRootDirectory, "ONEMORE", "y"), "");
  }
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/ONEMORE"), "y");
  EXPECT_EQ(mtools_read(image, "::/F223"), "x");
}

// Growth goes through grow(): a cluster is reserved and zeroed on disk as soon as create() needs
// the slot, but it is linked to the directory's chain with a commit. An abort before that has to
// undo the reservation.
TEST_F(FatImageTest, SubdirectoryGrowsByAZeroedCluster) {
  std::string image = make_image(dir_, "grow.img", 1440);
  mtools_mkdir(image, "::/SUB");
  // Leftovers in the cluster the directory will take must not show.
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    // Eight clusters of J are written and freed, so that the cluster SUB takes later is likely to
    // be one with old bytes in it. Read as entries, those bytes would show up as names.
    ASSERT_EQ(put(fat.get(), kRootDirectory, "JUNK.BIN", std::string(8 * 512, 'J')), "");
    ASSERT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, "JUNK.BIN")), FatStatus::kOk);
  }
  std::unique_ptr<FatImage> fat = open_image(image);
  uint32_t sub = directory_of(fat.get(), "SUB");
  // 16 entries in a 512-byte cluster, two of them "." and "..".
  for (int i = 0; i < 14; ++i)
    ASSERT_EQ(put(fat.get(), sub, ("F" + std::to_string(i)).c_str(), ""), "");
  // Counted after the 14 empty files have used up the first cluster of SUB, so the differences
  // below come from F14 alone.
  uint32_t free_before = fat->free_clusters();
  FatStatus status;
  std::unique_ptr<FatWriter> writer = fat->create(sub, new_file("F14"), &status);
  ASSERT_TRUE(writer);
  EXPECT_EQ(fat->free_clusters(), free_before - 1) << "the new cluster counts at once";
  // With its writer gone nothing is held in the new cluster, which lets drop_unused_growth()
  // release it. A cluster with a held entry would have to stay.
  writer->abort();
  EXPECT_EQ(fat->free_clusters(), free_before) << "and is given back with the copy";
  ASSERT_EQ(put(fat.get(), sub, "F14", "fifteenth"), "");
  // One cluster is for the directory to grow by, the other for the nine bytes of the file.
  EXPECT_EQ(fat->free_clusters(), free_before - 2);
  // F0 to F14. The entries "." and ".." are hidden from listings here, while mdir below counts
  // them.
  EXPECT_EQ(names_in(fat.get(), sub).size(), 15u);
  fat->close();
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/SUB/F14"), "fifteenth");
  EXPECT_EQ(mtools_read(image, "::/SUB/F0"), "");
  ToolRun listing = run_tool("mdir -i " + shell_quoted(image) + " ::/SUB");
  // 15 files and "." and "..", nothing of what the new cluster held before.
  EXPECT_NE(listing.output.find("17 files"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("JJJ"), std::string::npos) << listing.output;
}

// A subdirectory can run out of room in two ways here: no cluster is free at all, or too few are
// free for a long name. In the second case the part already grown must be given back.
TEST_F(FatImageTest, SubdirectoryThatCannotGrowRefusesNewNames) {
  std::string image = make_image(dir_, "full.img", 1440);
  mtools_mkdir(image, "::/SUB");
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    uint32_t sub = directory_of(fat.get(), "SUB");
    for (int i = 0; i < 14; ++i)
      ASSERT_EQ(put(fat.get(), sub, ("F" + std::to_string(i)).c_str(), ""), "");
    // A file of as many bytes as are free leaves no cluster for the directory, so reserve_run()
    // fails in grow() and the create ends in kNoEntry.
    std::string all(fat->free_bytes(), 'x');
    ASSERT_EQ(put(fat.get(), kRootDirectory, "ALL.BIN", all), "");
    FatStatus status;
    EXPECT_FALSE(fat->create(sub, new_file("F14"), &status));
    EXPECT_EQ(status, FatStatus::kNoEntry);
    // A long name that needs two more clusters gets them both or none.
    ASSERT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, "ALL.BIN")), FatStatus::kOk);
    // Leaving out 512 bytes leaves exactly one cluster free, enough for the first growth and not
    // for the second.
    ASSERT_EQ(put(fat.get(), kRootDirectory, "ALL.BIN", std::string(fat->free_bytes() - 512, 'x')),
              "");
    uint8_t field[kShortNameBytes];
    short_name_field("LONG", field);
    // 200 units at 13 to an entry take 16 long entries, and the short one makes 17. A cluster
    // holds 16 entries and SUB has no slot left, so two clusters are needed.
    std::vector<Entry> long_ones = long_entries(std::u16string(200, u'n'), field);
    std::vector<uint8_t> bytes;
    for (const Entry& entry : long_ones)
      bytes.insert(bytes.end(), entry.begin(), entry.end());
    FatNewFile longer = new_file("LONG");
    // The file points into bytes, which therefore has to outlive the create() below.
    longer.long_entries = bytes.data();
    longer.long_entry_count = long_ones.size();
    EXPECT_FALSE(fat->create(sub, longer, &status));
    EXPECT_EQ(status, FatStatus::kNoEntry);
    // find_slots() took the last free cluster, then failed to grow again. If drop_unused_growth()
    // did not release what was already taken, this would be 0.
    EXPECT_EQ(fat->free_clusters(), 1u);
  }
  expect_clean(image);
}

// Long entries are tied to a short entry by their place right before it, so find_slots() must give
// one unbroken run for the whole name, also where the directory grows in the middle of the search.
TEST_F(FatImageTest, LongNameEntriesGoRightBeforeTheShortOne) {
  std::string image = make_image(dir_, "long.img", 1440);
  mtools_mkdir(image, "::/SUB");
  // 48 units, so four long entries of up to 13 units, and five slots with the short one.
  const std::u16string kName = u"a name that is long enough for three entries.txt";
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    uint32_t sub = directory_of(fat.get(), "SUB");
    // The first cluster of SUB has 14 entries left: the name's 5 cross into a new one.
    for (int i = 0; i < 11; ++i)
      ASSERT_EQ(put(fat.get(), sub, ("F" + std::to_string(i)).c_str(), ""), "");
    // The root has room for the name, while SUB has three slots left after its 11 files. If the
    // cluster it grows by does not lie next on disk, find_slots() drops those three and begins the
    // run at entry 16, so that a single write still covers the five.
    for (uint32_t directory : {kRootDirectory, sub}) {
      std::vector<uint8_t> bytes;
      FatNewFile file = long_named_file("ANAMET~1.TXT", kName, &bytes);
      ASSERT_EQ(put(fat.get(), directory, file, "long"), "");
      FatEntry entry = entry_of(fat.get(), directory, "ANAMET~1.TXT");
      EXPECT_EQ(entry.long_name, kName);
      // The count leaves out the short entry. A part of the name lost at the cluster border would
      // make it smaller or leave the long name empty.
      EXPECT_EQ(entry.long_entries, 4u);
    }
  }
  expect_clean(image);
  // mtools reads the same entries by its own rules, so the order and the checksums of the long
  // entries are tested by something other than the code that wrote them.
  for (const char* path : {"::/", "::/SUB/"}) {
    ToolRun listing = run_tool("mdir -i " + shell_quoted(image) + " " + path);
    EXPECT_NE(listing.output.find("a name that is long enough for three entries.txt"),
              std::string::npos)
        << listing.output;
    EXPECT_EQ(
        mtools_read(image, std::string(path) + "a name that is long enough for three entries.txt"),
        "long");
  }
}

// Which entry a copy goes into, as on a long-name file system: the one of
// its long name, whatever its short name; else a short name of its own.
TEST_F(FatImageTest, CreateTakesTheFileOfItsLongName) {
  struct Case {
    const char* what;
    const char* alias;  // the short name the copy comes with
    std::u16string long_name;
    uint8_t case_bits;  // 08h: the base in lower case
    const char* stored;  // the short name it is on the image under
    const char* kept_long_name;
    size_t files;  // in the root afterwards
  };
  // name_new_file() looks for the long name first and for the short name after that. A short name
  // held by another long name gives a new file a fresh alias; a file without a long name replaces
  // the entry, and the old long name is dropped unless it merely spells the short name in some
  // case. For MYOLDF~1.TXT with a new long name, ~1 is cut off, ~1 is tried and found taken, and
  // ~2 is used.
  const Case kCases[] = {
      {"its long name under another alias", "MYOLDF~2.TXT", u"my old file.txt", 0,
       "MYOLDF~1.TXT", "my old file.txt", 3},
      {"its long name in another case", "MYOLDF~3.TXT", u"MY OLD File.TXT", 0, "MYOLDF~1.TXT",
       "my old file.txt", 3},
      {"its alias under another long name", "MYOLDF~1.TXT", u"my new file.txt", 0,
       "MYOLDF~2.TXT", "my new file.txt", 4},
      {"an alias that cuts the base", "OTHERL~1.TXT", u"other long name, again.txt", 0,
       "OTHERL~2.TXT", "other long name, again.txt", 4},
      {"a short name under another long name", "OTHERL~1.TXT", u"", 0x08,
       "OTHERL~1.TXT", "", 3},
      {"a short name under its own long name", "README.TXT", u"", 0, "README.TXT", "Readme.txt",
       3},
  };
  // mtools picks the aliases, and the cases count on MYOLDF~1.TXT, OTHERL~1.TXT and README.TXT.
  // The last has long entries just for its lower case letters.
  const std::map<std::string, std::string> kOnImage = {
      {"my old file.txt", "old file"},
      {"other long name.txt", "other"},
      {"Readme.txt", "read me"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Two cases share the alias OTHERL~1.TXT, so the description is part of the file name to give
    // them separate images.
    std::string image = make_image(dir_, std::string(c.alias) + c.what + ".img", 1440);
    for (const auto& [name, bytes] : kOnImage)
      mtools_put(image, host_file(dir_, name, bytes, 1600000000), "::/" + name);
    // 2000 bytes need four clusters of 512, where the files on the image have one, so a replaced
    // file cannot simply reuse its old chain.
    std::string bytes = pattern_bytes(2000, 3);
    {
      std::unique_ptr<FatImage> fat = open_image(image);
      // Holds the long entries that file points to, and so must stay alive until create() is done
      // with them.
      std::vector<uint8_t> long_bytes;
      FatNewFile file = long_named_file(c.alias, c.long_name, &long_bytes);
      file.case_bits = c.case_bits;
      FatStatus status;
      std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, file, &status);
      ASSERT_TRUE(writer);
      char shown[kShortNameText];
      // The name is settled in create(), before a byte is written: for an existing file it is the
      // stored one, not the alias the copy came with.
      short_name_text(writer->short_name(), shown);
      EXPECT_STREQ(shown, c.stored);
      ASSERT_EQ(writer->write(bytes.data(), bytes.size()), long(bytes.size()));
      ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
      std::vector<FatEntry> entries;
      ASSERT_EQ(fat->list(kRootDirectory, &entries), FatStatus::kOk);
      EXPECT_EQ(entries.size(), c.files);
      // Catches a copy that was added beside the file of its long name when it should have
      // replaced it. Files without a long name are left out, since several may have none.
      std::set<std::string> long_names;
      for (const FatEntry& entry : entries) {
        std::string long_name = utf8_from_utf16(entry.long_name);
        if (!long_name.empty()) {
          EXPECT_TRUE(long_names.insert(long_name).second) << long_name << " twice";
        }
        if (strcmp(entry.name, c.stored) == 0) {
          EXPECT_EQ(long_name, c.kept_long_name);
          // Without its long name it shows in the copy's case.
          if (!c.kept_long_name[0]) {
            EXPECT_EQ(entry.case_bits, c.case_bits);
          }
          EXPECT_EQ(engine_read(fat.get(), entry), bytes);
        } else {
          // Every other file keeps its name and its bytes.
          ASSERT_EQ(kOnImage.count(long_name), 1u) << entry.name;
          // Had the copy gone into the wrong entry or freed the wrong clusters, one of these files
          // would have lost its name or its bytes.
          EXPECT_EQ(engine_read(fat.get(), entry), kOnImage.at(long_name));
        }
      }
    }
    expect_clean(image);
  }
}

// The refusals here are kDenied, from name_new_file(), which runs into an attribute or another
// writer. That is distinct from kNoEntry, which means that there is no room.
TEST_F(FatImageTest, CreateRefusesWhatDosRefuses) {
  std::string image = make_image(dir_, "refuse.img", 1440, "-n LABEL");
  mtools_mkdir(image, "::/SUB");
  mtools_put(image, host_file(dir_, "RO.TXT", "read only", 1600000000), "::/RO.TXT");
  ASSERT_EQ(run_tool("mattrib -i " + shell_quoted(image) + " +r ::/RO.TXT").status, 0);
  std::unique_ptr<FatImage> fat = open_image(image);
  for (const char* name : {"SUB", "RO.TXT"}) {
    SCOPED_TRACE(name);
    FatStatus status;
    // Both names are found in the root, and the directory or read-only bit of the entry found then
    // stops the create before anything is changed.
    EXPECT_FALSE(fat->create(kRootDirectory, new_file(name), &status));
    EXPECT_EQ(status, FatStatus::kDenied);
    EXPECT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, name)), FatStatus::kDenied);
  }
  // The label is no file: a file may take its name.
  EXPECT_EQ(names_in(fat.get(), kRootDirectory), (std::set<std::string>{"SUB", "RO.TXT"}));
  // This works because the lookup passes over the label's entry. If it were found, its volume bit
  // would make name_new_file() refuse.
  EXPECT_EQ(put(fat.get(), kRootDirectory, "LABEL", "not the label"), "");
  // A name being written is written once.
  FatStatus status;
  std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, new_file("TWICE"), &status);
  ASSERT_TRUE(writer);
  // No entry on the image has this name yet, so the directory cannot tell. is_written() finds it
  // among the writers, by folded names, which is why the other case makes no difference.
  EXPECT_FALSE(fat->create(kRootDirectory, new_file("twice"), &status));
  EXPECT_EQ(status, FatStatus::kDenied);
  writer.reset();
  fat->close();
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/RO.TXT"), "read only");
}

// The root is laid out by hand to bring the special first bytes together: E5h for a deleted entry,
// 05h for a name that really begins with E5h, and 00h for the end of the directory.
TEST_F(FatImageTest, ListsAsDosYieldsNames) {
  std::string image = make_image(dir_, "list.img", 1440, "-n MYLABEL");
  mtools_mkdir(image, "::/SUB");
  mtools_put(image, host_file(dir_, "GONE.TXT", "", 1600000000), "::/GONE.TXT");
  ASSERT_EQ(run_tool("mdel -i " + shell_quoted(image) + " ::/GONE.TXT").status, 0);
  // The image opened for this is gone again at the end of the statement, so no run has the root
  // loaded while the file is patched below.
  FatLayout layout = open_image(image)->layout();
  // Entries by hand after those: 05h for E5h, blanks inside, hidden and
  // system bits, then the end, then one that the end hides.
  std::string root = read_file(image).substr(layout.root_offset(), 7 * 32);
  // Builds a raw entry: the 11 bytes of the name, the attributes at 11 and the low byte of the
  // size at 28. The field must be a full 11 characters, or replace() would shorten the entry and
  // shift what follows.
  auto entry = [](const char* field, uint8_t attributes, uint32_t size) {
    std::string bytes(32, '\0');
    bytes.replace(0, 11, field);
    bytes[11] = char(attributes);
    bytes[28] = char(size);
    return bytes;
  };
  // The literal is split because B and C are hex digits, which the escape would otherwise swallow.
  std::string added = entry(
                          "\x05"
                          "BC     TXT",
                          0x20, 0) +
                      entry("A B     C  ", 0x26, 0) + entry("MAKEFILE   ", 0x01, 0) +
                      std::string(32, '\0') + entry("HIDDEN  TXT", 0x20, 0);
  int fd = open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Entries 0 to 2 are the label, SUB and the deleted GONE.TXT. The five added are 3 to 7: three
  // files, the end mark at 6, and HIDDEN at 7.
  ASSERT_EQ(syscall(SYS_pwrite64, fd, added.data(), added.size(), layout.root_offset() + 3 * 32),
            long(added.size()));
  close(fd);

  // Opened after the patch, since a directory is read once per run and later changes from outside
  // would go unseen.
  std::unique_ptr<FatImage> fat = open_image(image);
  std::vector<FatEntry> entries;
  ASSERT_EQ(fat->list(kRootDirectory, &entries), FatStatus::kOk);
  std::vector<std::pair<std::string, int>> listed;
  for (const FatEntry& file : entries)
    listed.emplace_back(file.name, file.attributes);
  // The hidden and system bits of 26h do not keep a file out of the list. The label, the deleted
  // entry and what lies past the end are absent, and the stored 05h is shown as E5h.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{{"SUB", 0x10},
                                                              {"\xE5"
                                                               "BC.TXT",
                                                               0x20},
                                                              {"A B.C", 0x26},
                                                              {"MAKEFILE", 0x01}}));
  FatEntry found;
  EXPECT_EQ(fat->find(kRootDirectory,
                      "\xE5"
                      "bc.txt",
                      &found),
            FatStatus::kOk);
  EXPECT_EQ(fat->find(kRootDirectory, "makefile", &found), FatStatus::kOk);
  EXPECT_EQ(fat->find(kRootDirectory, "HIDDEN.TXT", &found), FatStatus::kNotFound);
  EXPECT_EQ(fat->find(kRootDirectory, "GONE.TXT", &found), FatStatus::kNotFound);
  EXPECT_EQ(fat->find(kRootDirectory, "MYLABEL", &found), FatStatus::kNotFound);
  // Thirteen characters without a dot do not fit an 8.3 name, so no entry can match.
  EXPECT_EQ(fat->find(kRootDirectory, "TOO LONG NAME", &found), FatStatus::kNotFound);
  EXPECT_EQ(names_in(fat.get(), directory_of(fat.get(), "SUB")), std::set<std::string>{});
  // A new file goes into the first free entry, the deleted one, and the
  // one the end hid stays hidden.
  ASSERT_EQ(put(fat.get(), kRootDirectory, "NEW.TXT", "new"), "");
  ASSERT_EQ(put(fat.get(), kRootDirectory, "NEWER.TXT", "newer"), "");
  EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "NEW.TXT").index, 2u);
  // Entry 6 held the end mark. With it taken the end moves on to entry 7, where the old bytes of
  // HIDDEN lie, and they must not come back to life as a file.
  EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "NEWER.TXT").index, 6u);
  EXPECT_EQ(fat->find(kRootDirectory, "HIDDEN.TXT", &found), FatStatus::kNotFound);
  // A file made under a raw name field, which may begin with E5h or 05h.
  auto make_under = [&](const char* field) {
    FatNewFile file;
    // The field is copied as it is, past the conversion from text, so that create() itself has to
    // cope with either first byte.
    memcpy(file.short_name, field, kShortNameBytes);
    ASSERT_EQ(put(fat.get(), kRootDirectory, file, ""), "");
  };
  // A name with E5h first is made anew in its place, given either way.
  for (const char* field : {"\xE5"
                            "BC     TXT",
                            "\x05"
                            "bc     txt"}) {
    make_under(field);
    EXPECT_EQ(entry_of(fat.get(), kRootDirectory,
                       "\xE5"
                       "BC.TXT")
                  .index,
              3u);
  }
  // SUB, the E5h name, A B.C, MAKEFILE, NEW.TXT and NEWER.TXT. Had either spelling missed the
  // entry, there would be a second file of that name.
  EXPECT_EQ(names_in(fat.get(), kRootDirectory).size(), 6u);
  // One that this run makes is found by its name too, and made anew in
  // its place.
  uint32_t made_at = 0;
  for (const char* field : {"\xE5"
                            "NEW    TXT",
                            "\x05"
                            "new    txt"}) {
    make_under(field);
    uint32_t index = entry_of(fat.get(), kRootDirectory,
                              "\xE5"
                              "NEW.TXT")
                         .index;
    // Zero can stand for not yet known, because entry 0 is the label's and no file gets it.
    if (made_at == 0)
      made_at = index;
    EXPECT_EQ(index, made_at);
  }
  EXPECT_EQ(names_in(fat.get(), kRootDirectory).size(), 7u);
  fat->close();
  EXPECT_EQ(mtools_read(image, "::/NEWER.TXT"), "newer");
  ToolRun listing = run_tool("mdir -i " + shell_quoted(image) + " ::");
  EXPECT_EQ(listing.output.find("HIDDEN"), std::string::npos) << listing.output;
  EXPECT_EQ(open_image(image)->find(kRootDirectory, "HIDDEN.TXT", &found), FatStatus::kNotFound);
}

// Slots are held from create() on, and commits may come in another order than the slots. A reader
// stops at the first entry that begins with 00h, so the gaps before a committed entry must not
// look like the end.
TEST_F(FatImageTest, FilesCommittedOutOfTurnAreAllSeen) {
  std::string image = make_image(dir_, "turns.img", 1440);
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    FatStatus status;
    std::unique_ptr<FatWriter> first = fat->create(kRootDirectory, new_file("FIRST"), &status);
    // A create refused takes nothing from the writers before it.
    EXPECT_FALSE(fat->create(kRootDirectory, new_file("first"), &status));
    std::unique_ptr<FatWriter> second = fat->create(kRootDirectory, new_file("SECOND"), &status);
    std::unique_ptr<FatWriter> third = fat->create(kRootDirectory, new_file("THIRD"), &status);
    ASSERT_TRUE(first && second && third);
    ASSERT_EQ(third->write("3", 1), 1);
    // THIRD lies behind the slots of two writers that have not committed. If those still began
    // with 00h on the image, a reader would stop there and miss it.
    ASSERT_EQ(third->commit(kDate, kTime), FatStatus::kOk);
    ASSERT_EQ(first->commit(kDate, kTime), FatStatus::kOk);
    ASSERT_EQ(second->commit(kDate, kTime), FatStatus::kOk);
  }
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/THIRD"), "3");
  EXPECT_EQ(names_in(open_image(image).get(), kRootDirectory),
            (std::set<std::string>{"FIRST", "SECOND", "THIRD"}));
  // An abandoned writer's entry stays free between committed ones.
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    FatStatus status;
    // Holds a slot, so FOURTH has to go behind it. Being declared after fat, the writer is
    // destroyed first, while the image it belongs to still exists.
    std::unique_ptr<FatWriter> dropped = fat->create(kRootDirectory, new_file("DROPPED"), &status);
    ASSERT_EQ(put(fat.get(), kRootDirectory, "FOURTH", "4"), "");
  }
  expect_clean(image);
  EXPECT_EQ(names_in(open_image(image).get(), kRootDirectory),
            (std::set<std::string>{"FIRST", "SECOND", "THIRD", "FOURTH"}));
}

// Entries that the run frees (a removal, a writer let go) take the next
// new name, in the run that freed them.
TEST_F(FatImageTest, EntriesFreedInTheRunTakeTheNextNames) {
  std::string image = make_image(dir_, "reuse.img", 1440);
  std::unique_ptr<FatImage> fat = open_image(image);
  // A to D take entries 0 to 3, and first_free moves along with them. Each time an entry is freed
  // below, first_free has to come back down, because find_slots() does not look before it.
  for (const char* name : {"A", "B", "C", "D"})
    ASSERT_EQ(put(fat.get(), kRootDirectory, name, name), "");
  ASSERT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, "B")), FatStatus::kOk);
  ASSERT_EQ(put(fat.get(), kRootDirectory, "E", "e"), "");
  EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "E").index, 1u);
  FatStatus status;
  std::unique_ptr<FatWriter> dropped = fat->create(kRootDirectory, new_file("DROPPED"), &status);
  ASSERT_TRUE(dropped);
  ASSERT_EQ(put(fat.get(), kRootDirectory, "F", "f"), "");
  // DROPPED held entry 4, so F went to 5 and first_free moved past 4. Letting the writer go must
  // make 4 the first free entry again, which G shows.
  dropped.reset();
  ASSERT_EQ(put(fat.get(), kRootDirectory, "G", "g"), "");
  EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "F").index, 5u);
  EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "G").index, 4u);
  ASSERT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, "A")), FatStatus::kOk);
  ASSERT_EQ(put(fat.get(), kRootDirectory, "H", "h"), "");
  EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "H").index, 0u);
  EXPECT_TRUE(fat->close());
  expect_clean(image);
  // A and B were removed and DROPPED was let go, so none of them is here. E, G and H sit in reused
  // entries and must have their own bytes, not those of the file before.
  const std::map<std::string, std::string> kept = {{"C", "C"}, {"D", "D"}, {"E", "e"},
                                                    {"F", "f"}, {"G", "g"}, {"H", "h"}};
  for (const auto& [name, bytes] : kept)
    EXPECT_EQ(mtools_read(image, "::/" + name), bytes) << name;
}

// A broken image may list one name twice: a lookup gives the first, and
// once that is gone, the next.
TEST_F(FatImageTest, ANameListedTwiceIsFoundInTurn) {
  std::string image = make_image(dir_, "twice.img", 1440);
  mtools_put(image, host_file(dir_, "TWIN.TXT", "first", 1600000000), "::/TWIN.TXT");
  // A plain 8.3 name in upper case takes no long entries, so this file is entry 1, at byte 32 of
  // the root.
  mtools_put(image, host_file(dir_, "OTHER.TXT", "second", 1600000000), "::/OTHER.TXT");
  FatLayout layout = open_image(image)->layout();
  int fd = open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The second entry takes the first one's name, in lower case.
  ASSERT_EQ(syscall(SYS_pwrite64, fd, "twin    txt", 11, static_cast<off_t>(layout.root_offset() + 32)),
            11);
  close(fd);
  std::unique_ptr<FatImage> fat = open_image(image);
  FatEntry first = entry_of(fat.get(), kRootDirectory, "TWIN.TXT");
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(engine_read(fat.get(), first), "first");
  // The name index must lead on to entry 1 now. If it merely forgot the name, the second file
  // would stay in the listing but could not be looked up.
  ASSERT_EQ(fat->remove(first), FatStatus::kOk);
  FatEntry second = entry_of(fat.get(), kRootDirectory, "twin.txt");
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(engine_read(fat.get(), second), "second");
  // A copy under that name replaces the one that is left.
  ASSERT_EQ(put(fat.get(), kRootDirectory, "TWIN.TXT", "third"), "");
  EXPECT_EQ(engine_read(fat.get(), entry_of(fat.get(), kRootDirectory, "TWIN.TXT")), "third");
  // One file is left, still in lower case: for an existing entry name_new_file() keeps the name as
  // stored, not as the copy spells it.
  EXPECT_EQ(names_in(fat.get(), kRootDirectory), std::set<std::string>{"twin.txt"});
}

// directory() follows the chain of a subdirectory before it reads any of it, and answers kBroken
// on a cluster number that is not valid or was met before. The bound on the count of clusters also
// keeps the walk finite.
TEST_F(FatImageTest, DirectoriesThatLieCannotBeListed) {
  std::string pristine = make_image(dir_, "dirs.img", 1440);
  mtools_mkdir(pristine, "::/SUB");  // cluster 2
  FatLayout layout = open_image(pristine)->layout();
  const struct {
    const char* lie;
    uint32_t value;
  } kCases[] = {{"a loop", 2}, {"a free cluster", 0}, {"past the disk", 0xF00}, {"bad", 0xFF7}};
  // Each value becomes the link after cluster 2. The value 2 leads back to a cluster already seen.
  // The others are neither a cluster of this disk nor an end of chain; F00h is 3840, while the
  // last cluster of a 1440K disk is 2848.
  for (const auto& lie : kCases) {
    SCOPED_TRACE(lie.lie);
    std::string image = dir_ / "lie.img";
    write_file(image, read_file(pristine));
    set_fat_entry(image, layout, 2, lie.value);
    std::unique_ptr<FatImage> fat = open_image(image);
    uint32_t sub = directory_of(fat.get(), "SUB");
    std::vector<FatEntry> entries;
    EXPECT_EQ(fat->list(sub, &entries), FatStatus::kBroken);
    FatStatus status;
    // A directory that failed to load is not kept, so create() walks the chain again and must meet
    // the same error, with no half-read directory to write into.
    EXPECT_FALSE(fat->create(sub, new_file("NEW.TXT"), &status));
    EXPECT_EQ(status, FatStatus::kBroken);
  }
  std::unique_ptr<FatImage> fat = open_image(pristine);
  std::vector<FatEntry> entries;
  // The first cluster is checked like the later ones, and before it is used as an index into the
  // clusters seen, which has no place for 5000.
  EXPECT_EQ(fat->list(5000, &entries), FatStatus::kBroken);  // no such cluster
}

}  // namespace
