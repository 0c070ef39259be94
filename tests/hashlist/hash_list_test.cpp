#include "hashlist/hash_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "base/errors.h"
#include "base/text_utils.h"
#include "hashlist/csv_field.h"
#include "hashlist/list_formats.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries EntriesOf(const THashList& list) {
  Entries out;
  for (int i = 0; i < list.Count(); ++i) out.emplace_back(list.Name(i), list.HashText(i));
  return out;
}

const std::string kHash = "0123456789ABCDEF0123456789ABCDEF";
const std::string kLower = "0123456789abcdef0123456789abcdef";

struct ParseCase {
  std::string text;
  Entries entries;  // in sorted order
};

void CheckParse(THashList& list, const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    list.ParseText(c.text);
    EXPECT_TRUE(list.Sorted());
    EXPECT_EQ(EntriesOf(list), c.entries);
    // The parse leaves the text as it came, for a list saved as it came.
    EXPECT_EQ(list.SourceText(), std::string_view(c.text.c_str()));
  }
}

TEST(HashListParseTest, MD5) {
  TMD5List list;
  CheckParse(list,
             {
                 {kHash + " *sub/dir/a.txt\r\n", {{"sub\\dir\\a.txt", kHash}}},
                 {kLower + "  *sub/dir/a.txt", {{"sub\\dir\\a.txt", kLower}}},
                 {kHash + "\r\n", {{"", kHash}}},
                 {kHash + " *b\r\n\r\n" + kHash + " *a\n", {{"", ""}, {"a", kHash}, {"b", kHash}}},
                 {"; word\r\n", {{"word", ";"}}},
                 {kHash + " * *name with blanks \r", {{"name with blanks ", kHash}}},
                 {"h *a\rh *B\nh *c\r\n", {{"a", "h"}, {"B", "h"}, {"c", "h"}}},
                 {"h *a\nh *b\nh *c\nh *B2\n", {{"a", "h"}, {"b", "h"}, {"B2", "h"}, {"c", "h"}}},
                 {std::string("h *a\r\nh *b\0h *c\r\n", 17), {{"a", "h"}, {"b", "h"}}},
                 {"", {}},
                 {"\r\n", {{"", ""}}},
             });
}

TEST(HashListParseTest, SFV) {
  TSFVList list;
  CheckParse(list,
             {
                 {"; Orvane HashList unit 2014\r\n\r\nb.txt CBF43926\r\n", {{"b.txt", "CBF43926"}}},
                 {"name with blanks   cbf43926", {{"name with blanks", "CBF43926"}}},
                 {"  lead a0000001\n", {{"  lead", "A0000001"}}},
                 {"file.bin xyzxyzxy\r\n", {{"file.bin", "00000000"}}},
                 {"ABCD\r\n", {{"", "0000ABCD"}}},
                 {"12345678\r\n", {{"", "12345678"}}},
                 {"x ffffffff\r\nY 00000001\r\n;x 1\r\n", {{"x", "FFFFFFFF"}, {"Y", "00000001"}}},
                 {"a\tb 0000000F\r\n", {{"a\tb", "0000000F"}}},
             });
}

TEST(HashListParseTest, CSV) {
  TCSVList list;
  CheckParse(list,
             {
                 {"\"a;b\";132000000000000000;17\r\n", {{"a;b", "132000000000000000;17"}}},
                 {"\"ID\";1;2\r\n\r\nid2;3;4\r\n", {{"ID", "1;2"}, {"id2", "3;4"}}},
                 {"\"say \"\"hi\"\"\";1;2\r\n", {{"say \"hi\"", "1;2"}}},
                 {"\"\";1;2\r\n", {{"", "1;2"}}},
                 {"plain;1;2 trailing words;9;9\r\nnext;5;6", {{"next", "5;6"}, {"plain", "1;2"}}},
                 {"nohash\r\nb;1;1\n", {{"b", "1;1"}, {"nohash", ""}}},
                 {"\"multi\r\nline\";1;2\r\n", {{"multi\r\nline", "1;2"}}},
                 {"\"open;1;2\r\n", {{"open;1;2\r\n", ""}}},
                 {"\r\n\r\n\n", {}},
             });
}

TEST(HashListTest, SameHashRules) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  static constexpr std::array<Case, 7> cases = {{
      {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789ABCDEFxx", "0123456789abcdef0123456789abcdefyy", true},
      {"0123456789ABCDEF0123456789ABCDE", "0123456789ABCDEF0123456789ABCDEF", false},
      {"abc", "ABC", true},
      {"abc", "abcd", false},
      {"", "", true},
      {"\xC3\x84", "\xC3\xA4", false},  // only a-z ignore case
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(TMD5List::SameMD5(c.a, c.b), c.same);
  }

  TCSVList x, y;
  x.ParseText("a;100;5\r\n");
  y.ParseText("A;100;05\r\n");
  EXPECT_FALSE(x.SameHash(0, y, 0));
  y.ParseText("A;100;5\r\n");
  EXPECT_TRUE(x.SameHash(0, y, 0));
  TSFVList s, t;
  s.ParseText("a 0000ABCD\r\n");
  t.ParseText("a 0000abcd\r\n");
  EXPECT_TRUE(s.SameHash(0, t, 0));
}

TEST(HashListTest, WrittenLines) {
  TMD5List md5;
  md5.Add("sub\\a.txt", kHash);
  EXPECT_EQ(md5.GetListText(), kHash + " *sub\\a.txt\r\n");
  TSFVList sfv;
  sfv.Add("a b.txt", "cbf43926");
  sfv.AddCrc("z", 0xABC);
  EXPECT_EQ(sfv.GetListText(), "a b.txt CBF43926\r\nz 00000ABC\r\n");

  TCSVList csv;
  csv.Add("ID", "1;2");
  csv.Add("id", "1;2");
  csv.Add("Id.txt", "1;2");
  csv.Add("a;b", "1;2");
  csv.Add("q\"uote", "1;2");
  csv.Add("", "1;2");
  csv.Add("tab\there", "1;2");
  csv.Add("Файл", "1;2");
  const std::string text = csv.GetListText();
  EXPECT_EQ(text,
            "\"ID\";1;2\r\n\"id\";1;2\r\nId.txt;1;2\r\n\"a;b\";1;2\r\n\"q\"\"uote\";1;2\r\n"
            "\"\";1;2\r\n\"tab\there\";1;2\r\nФайл;1;2\r\n");
  // Each class's WriteLines gives the lines of its text.
  for (const THashList* list : std::initializer_list<const THashList*>{&md5, &sfv, &csv}) {
    StringList lines;
    list->WriteLines(lines);
    EXPECT_EQ(lines.Text(), list->GetListText());
  }
  TCSVList back;
  back.ParseText(text);
  csv.Sort();
  EXPECT_EQ(EntriesOf(back), EntriesOf(csv));
  EXPECT_EQ(TCSVList().GetListText(), "");
}

TEST(HashListTest, FactoryAndLookup) {
  EXPECT_EQ(CreateHashList(ltMD5)->Type(), ltMD5);
  EXPECT_EQ(CreateHashList(ltSFV)->Type(), ltSFV);
  EXPECT_EQ(CreateHashList(ltCSV)->Type(), ltCSV);
  for (int bad : {0, 4, 255}) {
    try {
      (void)CreateHashList(static_cast<TListType>(bad));
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Не известный тип списка");
    }
  }
  TMD5List list;
  list.ParseText("h *b\r\nh *A\r\nh *a\r\nh *c\\d\r\nh *Ärger\r\n");
  EXPECT_EQ(list.IndexOfName("ärger"), 4);
  const int a = list.IndexOfName("a");
  ASSERT_GE(a, 0);
  EXPECT_TRUE(SameNames(list.Name(a), "A"));
  EXPECT_EQ(a, 0);  // the first of the duplicates
  EXPECT_EQ(list.IndexOfName("C\\D"), 3);
  EXPECT_EQ(list.IndexOfName("missing"), -1);
  list.Add("zz", "h");
  EXPECT_FALSE(list.Sorted());
  EXPECT_EQ(list.IndexOfName("ZZ"), 5);  // scan on an unsorted list
  list.Delete(0);
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list.NameList().Count(), 5);
}

// The chunked sort must give exactly the order of CompareNames, whatever the
// names hold: shared prefixes longer than a chunk, letters whose fold changes
// their length, bytes that are no UTF-8, zero bytes, duplicates, and the
// neighbours of A-Z and a-z, which only the letters between them may fold.
TEST(HashListTest, SortAgreesWithCompareNames) {
  static constexpr std::array<std::string_view, 16> pieces = {"@Z[",
                                                              "`z{",
                                                              "a",
                                                              "A",
                                                              "_",
                                                              "\\",
                                                              "Program Files\\",
                                                              "\xC3\xA4",
                                                              "\xC3\x84",
                                                              "\xE2\x84\xAA",
                                                              "k",
                                                              "\xC3",
                                                              "\xA4",
                                                              "\xF0\x9F\x98\x80",
                                                              "12345678",
                                                              std::string_view("\0", 1)};
  std::mt19937 rng(2024);
  for (int round = 0; round < 4; ++round) {
    Entries added;
    const int count = round == 0 ? 10 : 3000;
    for (int k = 0; k < count; ++k) {
      std::string name;
      const int parts = static_cast<int>(rng() % 9);
      for (int p = 0; p < parts; ++p) name += pieces[rng() % (round == 3 ? 15 : pieces.size())];
      added.emplace_back(name, std::to_string(k));
      if (rng() % 10 == 0) added.emplace_back(name, "dup" + std::to_string(k));
    }
    // The order of the comparison itself, names that compare equal in the
    // order they were added.
    Entries expected = added;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return NameLess()(a.first, b.first); });
    for (unsigned threads : {1U, 3U}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " threads " << threads);
      TMD5List list;
      list.SetThreads({threads, 1});
      for (const auto& [name, hash] : added) list.Add(name, hash);
      list.Sort();
      ASSERT_TRUE(list.Sorted());
      ASSERT_TRUE(list.NeighboursKnown());
      ASSERT_EQ(EntriesOf(list), expected);
      for (int i = 0; i < list.Count(); ++i)
        ASSERT_EQ(list.SameNameAsPrevious(i), i > 0 && SameNames(list.Name(i - 1), list.Name(i)))
            << i;
      for (const auto& entry : added) ASSERT_GE(list.IndexOfName(entry.first), 0);
    }
  }
}

// Names that compare equal keep the order they came in, whether the list
// arrived in order or had to be sorted.
TEST(HashListTest, EqualNamesKeepTheirOrder) {
  TMD5List list;
  list.ParseText("1 *b\r\n2 *a\r\n3 *A\r\n4 *a\r\n5 *\xC3\x84\r\n6 *\xC3\xA4\r\n7 *B\r\n");
  Entries expected = {{"a", "2"}, {"A", "3"},        {"a", "4"},       {"b", "1"},
                      {"B", "7"}, {"\xC3\x84", "5"}, {"\xC3\xA4", "6"}};
  EXPECT_EQ(EntriesOf(list), expected);
  list.ParseText("2 *a\r\n3 *A\r\n4 *a\r\n1 *b\r\n7 *B\r\n");
  EXPECT_EQ(EntriesOf(list), (Entries{{"a", "2"}, {"A", "3"}, {"a", "4"}, {"b", "1"}, {"B", "7"}}));
  for (int i = 0; i < list.Count(); ++i)
    EXPECT_EQ(list.SameNameAsPrevious(i), i > 0 && SameNames(list.Name(i - 1), list.Name(i))) << i;
}

// List texts of every kind the parse meets: names in and out of order,
// equal by case folding and listed twice, "/" turned, quoted CSV names with
// line breaks inside, SFV comments, and CR LF, LF and lone CR line ends.
std::string ListText(TListType type, std::mt19937& rng, int lines, bool inOrder) {
  static constexpr std::array<std::string_view, 10> pieces = {
      "a", "B", "Program Files", "\xC3\xA4", "\xC3\x84", "k", "\xD0\x94", "\xD0\xB4", "7", "_"};
  std::vector<std::string> names;
  for (int k = 0; k < lines; ++k) {
    std::string name;
    const int parts = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < parts; ++p) {
      if (p) name += rng() % 4 == 0 ? "/" : "\\";
      name += pieces[rng() % pieces.size()];
    }
    if (type == ltCSV && rng() % 50 == 0) name += "\r\n;\"q\"";
    names.push_back(name);
    if (rng() % 8 == 0) names.push_back(name);  // listed twice
  }
  if (inOrder) std::stable_sort(names.begin(), names.end(), NameLess());
  std::string text;
  static constexpr std::array<std::string_view, 3> ends = {"\r\n", "\n", "\r"};
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string hash = std::to_string(rng() % 1000);
    const std::string_view end = ends[rng() % 10 == 0 ? 1 + rng() % 2 : 0];
    if (type == ltMD5) {
      text += hash + " *" + names[k];
    } else if (type == ltSFV) {
      if (rng() % 40 == 0) text += "; comment\r\n";
      text.append(names[k]).append(" 0000").append(std::to_string(1000 + rng() % 9000));
    } else {
      std::string field;
      AppendCSVField(field, names[k], ';');
      text.append(field).append(";").append(hash).append(";").append(std::to_string(k));
    }
    text += end;
  }
  return text;
}

// The parse, the order check and the sort in parts give what one thread
// gives: the same entries in the same order, the same neighbour marks, the
// text kept as it came (up to a zero byte, wherever it is).
TEST(HashListTest, PartsGiveTheSerialResult) {
  std::mt19937 rng(7);
  for (TListType type : {ltMD5, ltSFV, ltCSV}) {
    for (bool inOrder : {false, true}) {
      for (int lines : {0, 1, 5, 700, 3000, -3000}) {
        // Negative: the text holds a zero byte somewhere, which ends it.
        std::string text = ListText(type, rng, std::abs(lines), inOrder);
        if (lines < 0) text[rng() % text.size()] = '\0';
        SCOPED_TRACE(::testing::Message()
                     << "type " << int(type) << " inOrder " << inOrder << " lines " << lines);
        auto serial = CreateHashList(type);
        serial->SetThreads({1, 1});
        serial->ParseText(text);
        ASSERT_EQ(serial->SourceText(), std::string_view(text.c_str()));
        ASSERT_TRUE(serial->NeighboursKnown());
        for (int i = 0; i < serial->Count(); ++i) {
          if (i > 0) {
            ASSERT_LE(CompareNames(serial->Name(i - 1), serial->Name(i)), 0);
          }
          ASSERT_EQ(serial->SameNameAsPrevious(i),
                    i > 0 && SameNames(serial->Name(i - 1), serial->Name(i)));
        }
        for (unsigned threads : {2U, 3U, 8U}) {
          auto parted = CreateHashList(type);
          parted->SetThreads({threads, 1});
          parted->ParseText(text);
          ASSERT_EQ(EntriesOf(*parted), EntriesOf(*serial)) << threads;
          ASSERT_EQ(parted->SourceText(), serial->SourceText());
          ASSERT_EQ(parted->GetListText(), serial->GetListText());
          for (int i = 0; i < parted->Count(); ++i)
            ASSERT_EQ(parted->SameNameAsPrevious(i), serial->SameNameAsPrevious(i)) << i;
        }
      }
    }
  }
}

// The order found while parsing, part by part, decides whether the list is
// sorted: wherever the names step back (inside a part or just where two
// parts meet) the result must still be the stable sort of the lines, and
// the names equal to the one before must be marked wherever they are. The
// lines are of one length so that the parts of two threads meet just after
// the middle line; the names mix "/" and "\\" so that some are kept beside
// the text.
TEST(HashListTest, OrderFoundWhileParsing) {
  constexpr int kLines = 400;
  std::vector<std::string> sorted;
  for (int k = 0; k < kLines; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "dir%c%05d", k % 3 ? '\\' : '/', k);
    sorted.emplace_back(name);
  }
  const int mid = kLines / 2;
  std::vector<std::pair<std::string, std::vector<std::string>>> cases;
  cases.push_back({"in order", sorted});
  for (int r : {mid - 2, mid - 1, mid, 1, kLines - 1}) {
    std::vector<std::string> lines = sorted;
    std::rotate(lines.begin(), lines.begin() + r, lines.end());
    cases.push_back({"rotated by " + std::to_string(r), lines});
  }
  for (int at : {1, mid - 1, mid, mid + 1, kLines - 1}) {
    std::vector<std::string> tie = sorted;
    tie[static_cast<size_t>(at)] = "DIR" + tie[static_cast<size_t>(at) - 1].substr(3);
    cases.push_back({"tie at " + std::to_string(at), tie});
    std::vector<std::string> swapped = sorted;
    std::swap(swapped[static_cast<size_t>(at) - 1], swapped[static_cast<size_t>(at)]);
    cases.push_back({"swapped at " + std::to_string(at), swapped});
  }
  for (const auto& [label, lines] : cases) {
    std::string text;
    Entries expected;
    for (size_t k = 0; k < lines.size(); ++k) {
      const std::string hash = "h" + std::to_string(k % 10);
      text += hash + " *" + lines[k] + "\r\n";
      std::string turned = lines[k];
      std::replace(turned.begin(), turned.end(), '/', '\\');
      expected.emplace_back(turned, hash);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return NameLess()(a.first, b.first); });
    for (unsigned threads : {1U, 2U, 3U, 4U, 8U}) {
      SCOPED_TRACE(label + ", threads " + std::to_string(threads));
      TMD5List list;
      list.SetThreads({threads, 1});
      list.ParseText(text);
      ASSERT_TRUE(list.NeighboursKnown());
      ASSERT_EQ(EntriesOf(list), expected);
      for (int i = 0; i < list.Count(); ++i)
        ASSERT_EQ(list.SameNameAsPrevious(i), i > 0 && SameNames(list.Name(i - 1), list.Name(i)))
            << i;
    }
  }
}

// Adding or deleting entries forgets the neighbour marks until the next sort.
TEST(HashListTest, NeighbourMarksFollowChanges) {
  TMD5List list;
  list.ParseText("1 *a\r\n2 *A\r\n3 *b\r\n");
  EXPECT_TRUE(list.NeighboursKnown());
  list.Delete(0);
  EXPECT_FALSE(list.NeighboursKnown());
  list.Sort();
  ASSERT_TRUE(list.NeighboursKnown());
  EXPECT_FALSE(list.SameNameAsPrevious(1));
  list.Add("B", "4");
  EXPECT_FALSE(list.NeighboursKnown());
  list.Sort();
  ASSERT_TRUE(list.NeighboursKnown());
  EXPECT_EQ(EntriesOf(list), (Entries{{"A", "2"}, {"b", "3"}, {"B", "4"}}));
  EXPECT_TRUE(list.SameNameAsPrevious(2));
}

// Copies share their entries until one changes: whatever a copy does, the
// list it came from keeps its entries, its order and its neighbour marks.
TEST(HashListTest, CopiesKeepTheirOwnEntries) {
  TMD5List list;
  list.ParseText("3 *c\r\n1 *a\r\n2 *A\r\n4 *d\r\n");
  const Entries before = EntriesOf(list);
  const std::vector<std::function<void(TMD5List&)>> changes = {
      [](TMD5List& l) { l.Delete(0); },
      [](TMD5List& l) { l.Add("b", "5"); },
      [](TMD5List& l) {
        l.Add("0", "6");
        l.Sort();
      },
      [](TMD5List& l) { l.Clear(); },
      [](TMD5List& l) { l.ParseText("9 *z\r\n"); },
  };
  for (size_t k = 0; k < changes.size(); ++k) {
    SCOPED_TRACE(k);
    TMD5List copy = list;
    EXPECT_TRUE(copy.SameEntriesAs(list));
    changes[k](copy);
    EXPECT_FALSE(copy.SameEntriesAs(list));
    EXPECT_NE(EntriesOf(copy), before);
    EXPECT_EQ(EntriesOf(list), before);
    ASSERT_TRUE(list.NeighboursKnown());
    EXPECT_TRUE(list.SameNameAsPrevious(1));
    EXPECT_FALSE(list.SameNameAsPrevious(2));
  }
}

class HashListFileTest : public morvex::testing::SandboxTest {};

TEST_F(HashListFileTest, LoadAndSave) {
  TSFVList list;
  list.LoadList(Path("missing.sfv"));
  EXPECT_TRUE(list.Empty());
  EXPECT_TRUE(list.Sorted());
  list.ParseText("b 00000002\r\na 00000001\r\n");
  list.SaveList(Path("l.sfv"));
  EXPECT_EQ(Read("l.sfv"), "a 00000001\r\nb 00000002\r\n");
  Write("sub/x", "");
  EXPECT_THROW(list.LoadList(Path("sub")), EOSError);
  EXPECT_EQ(list.Count(), 2);
  TSFVList back;
  back.LoadList(Path("l.sfv"));
  EXPECT_EQ(EntriesOf(back), EntriesOf(list));
}

// A large list file read: the same entries and text as the parse of its bytes, cut at a zero byte
// as they are; copies of the list share the text and outlive the original.
TEST_F(HashListFileTest, LargeFilesParseAsTheirText) {
  std::mt19937 rng(5);
  for (TListType type : {ltMD5, ltCSV}) {
    std::string text = ListText(type, rng, 70000, true);
    ASSERT_GT(text.size(), size_t{1} << 20);
    for (const bool zero : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "type " << int(type) << " zero " << zero);
      if (zero) text[text.size() / 2] = '\0';
      Write("big.list", text);
      auto loaded = CreateHashList(type);
      loaded->LoadList(Path("big.list"));
      auto parsed = CreateHashList(type);
      parsed->ParseText(text);
      ASSERT_EQ(EntriesOf(*loaded), EntriesOf(*parsed));
      ASSERT_EQ(loaded->SourceText(), parsed->SourceText());
      if (type == ltMD5) {
        auto copy = std::make_unique<TMD5List>(static_cast<const TMD5List&>(*loaded));
        copy->Add("added", "h");
        loaded.reset();
        copy->Sort();
        ASSERT_EQ(copy->Count(), parsed->Count() + 1);
        EXPECT_GE(copy->IndexOfName("added"), 0);
        EXPECT_EQ(copy->SourceText(), parsed->SourceText());
      }
    }
  }
}

// A loaded list holds its own bytes: the file written in place by someone
// else, or shortened, changes nothing of it and never faults its reader.
TEST_F(HashListFileTest, ALoadedListKeepsItsTextWhenTheFileChanges) {
  std::mt19937 rng(7);
  const std::string text = ListText(ltMD5, rng, 70000, true);
  ASSERT_GT(text.size(), size_t{1} << 20);
  TMD5List parsed;
  parsed.ParseText(text);
  const std::string path = Write("list.md5", text);
  TMD5List loaded;
  loaded.LoadList(path);
  const TMD5List copy = loaded;
  {
    std::fstream f(testing::U8Path(path), std::ios::in | std::ios::out | std::ios::binary);
    const std::string other(text.size(), 'z');
    f.write(other.data(), static_cast<std::streamsize>(other.size()));
  }
  ASSERT_EQ(Read("list.md5"), std::string(text.size(), 'z'));
  EXPECT_EQ(EntriesOf(loaded), EntriesOf(parsed));
  std::filesystem::resize_file(testing::U8Path(path), 10);
  for (const TMD5List* list : {static_cast<const TMD5List*>(&loaded), &copy}) {
    EXPECT_EQ(EntriesOf(*list), EntriesOf(parsed));
    EXPECT_EQ(list->SourceText(), text);
  }
}

// Whether a list file holds the list's text is a byte-for-byte question,
// however large the file, wherever the one differing byte is, and whatever
// the number of threads comparing it.
TEST_F(HashListFileTest, SourceTextIsFileComparesEveryByte) {
  std::mt19937 rng(11);
  for (const int lines : {5, 70000}) {
    const std::string text = ListText(ltMD5, rng, lines, true);
    ASSERT_EQ(lines > 5, text.size() > (size_t{1} << 20));
    struct Case {
      std::string label, file;
      bool same;
    };
    std::vector<Case> cases = {{"same", text, true},
                               {"one byte longer", text + "x", false},
                               {"one byte shorter", text.substr(0, text.size() - 1), false},
                               {"empty", "", false},
                               {"zero byte after the text", text + std::string(1, '\0'), false}};
    for (const size_t at : {size_t{0}, text.size() / 3, text.size() / 2, text.size() - 1}) {
      std::string changed = text;
      changed[at] = static_cast<char>(changed[at] ^ 1);
      cases.push_back({"byte " + std::to_string(at) + " changed", changed, false});
    }
    for (unsigned threads : {1U, 4U}) {
      TMD5List list;
      list.SetThreads({threads, 1});
      Write("list.md5", text);
      list.LoadList(Path("list.md5"));
      for (const Case& c : cases) {
        SCOPED_TRACE(c.label + ", lines " + std::to_string(lines) + ", threads " +
                     std::to_string(threads));
        Write("other.md5", c.file);
        EXPECT_EQ(list.SourceTextIsFile(Path("other.md5")), c.same);
        // The same answer found beside the parse, and not kept for a text
        // parsed later.
        TMD5List beside;
        beside.SetThreads({threads, 1});
        beside.CompareFileWhileParsing(Path("other.md5"));
        beside.LoadList(Path("list.md5"));
        EXPECT_EQ(beside.SourceTextIsFile(Path("other.md5")), c.same);
        EXPECT_EQ(EntriesOf(beside), EntriesOf(list));
        beside.ParseText(c.file);
        EXPECT_EQ(beside.SourceTextIsFile(Path("other.md5")),
                  c.file.find('\0') == std::string::npos);
      }
      // A text cut at a zero byte is not the file it came from.
      Write("zero.md5", text + std::string(1, '\0') + "rest");
      TMD5List cut;
      cut.SetThreads({threads, 1});
      cut.CompareFileWhileParsing(Path("zero.md5"));
      cut.LoadList(Path("zero.md5"));
      EXPECT_EQ(cut.SourceText(), text);
      EXPECT_FALSE(cut.SourceTextIsFile(Path("zero.md5")));
      EXPECT_FALSE(list.SourceTextIsFile(Path("missing.md5")));
      Write("dir/x", "");
      EXPECT_FALSE(list.SourceTextIsFile(Path("dir")));
    }
  }
}

// Garbage of every kind parses without a crash or an out-of-bounds read
// (run under ASan), and a CSV list reads back from its own text unchanged.
TEST(HashListGarbageTest, RandomBytesLongLinesNoLineEnds) {
  std::mt19937 rng(99);
  std::vector<std::string> inputs;
  for (int k = 0; k < 300; ++k) {
    std::string s(rng() % 400, '\0');
    for (auto& c : s) {
      const unsigned r = rng() % 16;
      c = r < 4 ? "\r\n;\""[r] : r < 6 ? "* "[r - 4] : static_cast<char>(rng());
    }
    inputs.push_back(std::move(s));
  }
  inputs.push_back(std::string(3 << 20, 'x'));
  inputs.push_back("\"" + std::string(2 << 20, ';'));
  inputs.push_back(std::string(1 << 20, '\n'));
  inputs.push_back(std::string(100, '\0'));
  inputs.push_back("\"");
  inputs.push_back(";");
  for (const std::string& in : inputs) {
    for (TListType type : {ltMD5, ltSFV, ltCSV}) {
      auto list = CreateHashList(type);
      list->ParseText(in);
      ASSERT_TRUE(list->Sorted());
      ASSERT_LE(static_cast<size_t>(list->Count()), in.size() + 1);
      const std::string text = list->GetListText();
      if (type == ltCSV) {
        TCSVList again;
        again.ParseText(text);
        // Equal names may come in either order.
        Entries a = EntriesOf(again), b = EntriesOf(*list);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        ASSERT_EQ(a, b);
      }
    }
  }
}

}  // namespace
}  // namespace morvex
