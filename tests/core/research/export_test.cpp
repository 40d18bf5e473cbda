/*
 * Checks the exports on three levels: single CSV cells and tables, whole CSV and JSON documents,
 * and the store actions a page fetches files with. The document tests pass fixed JSON to the
 * builders and compare complete rows, which pins the order of the columns. The action tests start
 * an export on a store, get a first part with an id, and call readExport with that id until a part
 * is marked last. The longer files are also compared with one built in a single call from the same
 * list.
 */
#include "core/research/export.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/runtime/error.h"
#include "core/runtime/time_format.h"
#include "tests/core/research/research_fixture.h"

namespace tarnel {
namespace {

using std::chrono::system_clock;
using testing::run;

// The UTF-8 byte-order mark. The exported CSV documents start with it, while csvTable returns its
// text without it.
const std::string kBom = "\xEF\xBB\xBF";

// For literals known to be readable only: the parse result is dereferenced without a check.
system_clock::time_point at(const std::string& iso) { return *parseIsoUtc(iso); }

// The text without the BOM, cut into records at CRLF.
std::vector<std::string> records(const std::string& csv) {
  EXPECT_EQ(csv.substr(0, 3), kBom);
  std::vector<std::string> out;
  std::string rest = csv.substr(3);
  // Cuts at each CRLF, even one inside quotes. That works here because the cells of the test data
  // break lines with a bare LF, which stays within its record.
  for (auto end = rest.find("\r\n"); end != std::string::npos; end = rest.find("\r\n")) {
    out.push_back(rest.substr(0, end));
    rest = rest.substr(end + 2);
  }
  EXPECT_EQ(rest, "") << "the last record ends with CRLF";
  return out;
}

// One cell and the exact text it must be written as; the name tells which row failed.
struct FieldCase {
  const char* name;
  CsvCell cell;
  std::string written;
};

TEST(CsvField, QuotesNeutralisesAndKeepsTextByteForByte) {
  // The apostrophe comes first and the quoting second, so =HYPERLINK("u","t") ends up with the
  // apostrophe inside the quotes and its own quotes doubled. Leading blanks are looked through to
  // find a formula sign, but blanks before plain text change nothing. Only text is treated this
  // way: CsvCell::integer(-5) stays -5, while the text "-2+3" becomes '-2+3.
  const FieldCase cases[] = {
      {"plain text", CsvCell("plain"), "plain"},
      {"empty", CsvCell(""), ""},
      {"comma", CsvCell("a,b"), "\"a,b\""},
      {"quote doubled", CsvCell("say \"hi\""), "\"say \"\"hi\"\"\""},
      {"leading quote", CsvCell("\"x"), "\"\"\"x\""},
      {"CRLF", CsvCell("one\r\ntwo"), "\"one\r\ntwo\""},
      {"LF", CsvCell("one\ntwo"), "\"one\ntwo\""},
      {"formula =", CsvCell("=SUM(A1:A9)"), "'=SUM(A1:A9)"},
      {"formula +", CsvCell("+1"), "'+1"},
      {"formula -", CsvCell("-2+3"), "'-2+3"},
      {"formula @", CsvCell("@handle"), "'@handle"},
      {"leading tab", CsvCell("\tx"), "'\tx"},
      {"leading CR, then quoted", CsvCell("\rx"), "\"'\rx\""},
      // Spreadsheets skip blanks before a formula.
      {"spaces before =", CsvCell("  =1+1"), "'  =1+1"},
      {"tab and space before +", CsvCell("\t +1"), "'\t +1"},
      {"no-break space before -", CsvCell("\u00A0-2"), "'\u00A0-2"},
      {"byte-order mark before @", CsvCell(kBom + "@x"), "'" + kBom + "@x"},
      {"newline before =, then quoted", CsvCell("\n=1"), "\"'\n=1\""},
      {"blanks then plain text", CsvCell(" \u00A0a-b"), " \u00A0a-b"},
      {"blanks alone", CsvCell(" \u00A0 "), " \u00A0 "},
      {"formula with a comma, neutralised then quoted", CsvCell("=HYPERLINK(\"u\",\"t\")"),
       "\"'=HYPERLINK(\"\"u\"\",\"\"t\"\")\""},
      {"= inside is left alone", CsvCell("a=b"), "a=b"},
      {"our own negative number", CsvCell::integer(-5), "-5"},
      {"our own number", CsvCell::integer(1234567), "1234567"},
      {"Japanese", CsvCell("東京の空、晴れ"), "東京の空、晴れ"},
      {"Arabic", CsvCell("مرحبا بالعالم"), "مرحبا بالعالم"},
      {"emoji with joiners", CsvCell("🚀 👩‍💻 🇯🇵"), "🚀 👩‍💻 🇯🇵"},
      {"non-ASCII with a comma", CsvCell("café, olé"), "\"café, olé\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csvField(c.cell), c.written) << c.name;
}

TEST(CsvTable, CommaSeparatedRecordsEachEndedByCrlf) {
  // A default cell writes nothing, so the second record ends right after its comma. The quoted
  // line break stays a bare LF, which keeps it distinct from the CRLF that ends a record.
  const std::string table = csvTable({"name", "count"}, {{CsvCell("a,b"), CsvCell::integer(3)},
                                                         {CsvCell("line\nbreak"), CsvCell()}});
  EXPECT_EQ(table, "name,count\r\n\"a,b\",3\r\n\"line\nbreak\",\r\n");
  // No rows still give a header, so an empty export can be told from a broken one.
  EXPECT_EQ(csvTable({"only"}, {}), "only\r\n");
}

TEST(ExportNames, SlugsAreSafeForAnyFileSystem) {
  // A run of characters that cannot stay becomes one hyphen, and none is left at either end: "café
  // olé" loses both accented letters and gives "caf-ol". If nothing is left, the slug is "search".
  // The last row shows the limit of 40 characters.
  const std::pair<std::string, std::string> cases[] = {
      {"Climate Change", "climate-change"},
      {"  AI & ML!! ", "ai-ml"},
      {"../../etc/passwd", "etc-passwd"},
      {"C:\\Temp\\x:y*z?", "c-temp-x-y-z"},
      {"café olé", "caf-ol"},
      {"東京 weather", "weather"},
      {"東京", "search"},
      {"", "search"},
      {std::string(100, 'a'), std::string(40, 'a')},
  };
  for (const auto& [keywords, slug] : cases) EXPECT_EQ(exportSlug(keywords), slug) << keywords;
  std::string words;
  // Thirty short words make 89 characters once joined with hyphens, so this slug has to be cut,
  // and the cut may not leave a hyphen at the end.
  for (int i = 0; i < 30; ++i) words += "ab ";
  const std::string cut = exportSlug(words);
  EXPECT_LE(cut.size(), 40u);
  EXPECT_NE(cut.back(), '-');
}

TEST(ExportNames, FileNamesCarryKindSlugAndUtcStamp) {
  const auto now = at("2026-12-15T17:32:30.123Z");
  // The stamp drops the milliseconds and the separators: 17:32:30.123 becomes 173230Z.
  EXPECT_EQ(exportFileName("results", "climate", now, ExportFormat::Csv),
            "tarnel-results-climate-20261215T173230Z.csv");
  // An empty slug leaves out its place and its hyphen. It is not replaced by "search", which only
  // exportSlug does.
  EXPECT_EQ(exportFileName("history", "", now, ExportFormat::Json),
            "tarnel-history-20261215T173230Z.json");
}

TEST(ExportFormats, OnlyCsvAndJson) {
  EXPECT_EQ(exportFormat("csv"), ExportFormat::Csv);
  EXPECT_EQ(exportFormat("json"), ExportFormat::Json);
  // Names are matched exactly, with no trimming, and the refused text is quoted in the message as
  // it came.
  for (const std::string bad : {"xml", "", "CSV ", "csv\n"}) {
    try {
      exportFormat(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unknown export format \"" + bad + "\": choose \"csv\" or \"json\"");
    }
  }
}

// The two posts complement each other. The first has an offset time, a display name with a comma
// and quotes, and a text that starts like a formula and breaks a line. The second has no display
// name, a right-to-left text and a fraction of a second.
const Json kPosts = Json::parse(R"([
  {"uri": "at://did:plc:aa/app.bsky.feed.post/3kx1", "indexedAt": "2026-12-15T18:32:30+01:00",
   "author": {"did": "did:plc:aa", "handle": "ann.test", "displayName": "Ann, \"A\""},
   "record": {"text": "=HYPERLINK(\"http://x\")\n東京 🚀"},
   "likeCount": 3, "repostCount": 1, "replyCount": 0},
  {"uri": "at://did:plc:bb/app.bsky.feed.post/3ky2", "indexedAt": "2026-12-14T08:00:00.5Z",
   "author": {"did": "did:plc:bb", "handle": "bob.test"},
   "record": {"text": "مرحبا"},
   "likeCount": 10, "repostCount": 2, "replyCount": 4}
])");
// Keyed by post uri. The second post is left out and so counts as unrated. The reason starts with
// "=" to show that this column is neutralised too.
const Json kScores = Json::parse(R"({
  "at://did:plc:aa/app.bsky.feed.post/3kx1": {"isSpam": false, "relevance": 77,
                                              "reason": "=Names the topic, twice"}
})");
// Also keyed by uri, and only for the second post, so each post has either a rating or signals and
// the empty side of both is covered.
const Json kSignals = Json::parse(R"({
  "at://did:plc:bb/app.bsky.feed.post/3ky2": ["New account: created 3 days ago", "Only a link"]
})");

const Json kFilters{
    {"since", "2026-12-01"}, {"author", "ann.test"}, {"tags", {"sun", "東京"}}, {"sort", "top"}};

TEST(ResultsExport, CsvHasOneRowPerPostWithItsRatingAndSearch) {
  // The base address ends in a slash here and has none in the JSON test, yet both must give links
  // with a single slash before "profile".
  const auto rows = records(
      resultsCsv(kPosts, kScores, kSignals, "-sunspots", kFilters, "https://bsky.example/"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0],
            "uri,url,authorDid,authorHandle,authorDisplayName,text,indexedAt,likeCount,"
            "repostCount,replyCount,relevance,isSpam,reason,signals,query,since,until,author,"
            "mentions,lang,domain,tags,sort");
  // 18:32:30+01:00 is written as 17:32:30.000Z. The query and filters are repeated on each row,
  // with the query neutralised, and the tags share one cell with their hashes put back.
  EXPECT_EQ(rows[1],
            "at://did:plc:aa/app.bsky.feed.post/3kx1,"
            "https://bsky.example/profile/did:plc:aa/post/3kx1,did:plc:aa,ann.test,"
            "\"Ann, \"\"A\"\"\",\"'=HYPERLINK(\"\"http://x\"\")\n東京 🚀\","
            "2026-12-15T17:32:30.000Z,3,1,0,77,false,\"'=Names the topic, twice\",,"
            "'-sunspots,2026-12-01,,ann.test,,,,#sun #東京,top");
  // An unrated post leaves relevance, isSpam and reason empty, not 0 or false, which would read as
  // a real rating. Several signals are joined with "; " in one cell.
  EXPECT_EQ(rows[2],
            "at://did:plc:bb/app.bsky.feed.post/3ky2,"
            "https://bsky.example/profile/did:plc:bb/post/3ky2,did:plc:bb,bob.test,,مرحبا,"
            "2026-12-14T08:00:00.500Z,10,2,4,,,,New account: created 3 days ago; Only a link,"
            "'-sunspots,2026-12-01,,ann.test,,,,#sun #東京,top");
  // No filters: empty cells and the default order.
  const auto plain = records(resultsCsv(kPosts, kScores, Json(), "sun", Json(), ""));
  // After the reply count 4 come four empty cells for rating and signals, then the query, then
  // seven empty filters before the order.
  EXPECT_TRUE(plain[2].ends_with(",4,,,,,sun,,,,,,,,latest")) << plain[2];
}

TEST(ResultsExport, JsonKeepsQueryFiltersPostsAndRatings) {
  const Json doc = Json::parse(resultsJson(kPosts, kScores, kSignals, "sunspots", kFilters,
                                           "https://bsky.example", at("2026-12-15T17:32:30.000Z")));
  EXPECT_EQ(doc["exportedAt"], "2026-12-15T17:32:30.000Z");
  EXPECT_EQ(doc["query"], "sunspots");
  EXPECT_EQ(doc["filters"], kFilters);
  // Missing filters are written as an empty object, so a reader of the file finds the same type in
  // both cases.
  EXPECT_EQ(Json::parse(resultsJson(kPosts, kScores, Json(), "q", Json(), "", {}))["filters"],
            Json::object());
  ASSERT_EQ(doc["posts"].size(), 2u);
  const Json& first = doc["posts"][0];
  EXPECT_EQ(first["text"], "=HYPERLINK(\"http://x\")\n東京 🚀");  // JSON needs no neutralising
  EXPECT_EQ(first["author"]["displayName"], "Ann, \"A\"");
  EXPECT_EQ(first["indexedAt"], "2026-12-15T17:32:30.000Z");
  EXPECT_EQ(first["rating"],
            (Json{{"relevance", 77}, {"isSpam", false}, {"reason", "=Names the topic, twice"}}));
  // A post without signals gets an empty list, whereas a post without a rating gets null.
  EXPECT_EQ(first["signals"], Json::array());
  EXPECT_EQ(doc["posts"][1]["signals"], kSignals["at://did:plc:bb/app.bsky.feed.post/3ky2"]);
  EXPECT_EQ(first["likeCount"], 3);
  EXPECT_TRUE(doc["posts"][1]["rating"].is_null());
  EXPECT_EQ(doc["posts"][1]["url"], "https://bsky.example/profile/did:plc:bb/post/3ky2");
}

// A history group as the exporters receive it. The id equals the keywords, so keywords that look
// like a formula test two columns at once. The post summary has no CSV column and shows up only in
// the JSON.
Json group(const std::string& keywords, Json runs) {
  return {{"id", keywords},
          {"keywords", keywords},
          {"postSummary", "-ctx"},
          {"runs", std::move(runs)},
          {"firstRan", "2026-12-01T00:00:00.000Z"},
          {"lastUpdated", "2026-12-02T00:00:00.000Z"}};
}
// Most of the counts differ from each other, so two swapped columns would show in the expected
// rows.
Json runOf(const std::string& id, int posts, Json dids, bool dated) {
  Json run{{"runId", id},
           {"date", "2026-12-02T00:00:00.000Z"},
           {"limit", 25},
           {"totalPosts", posts},
           {"relevantCount", 1},
           {"spamCount", 2},
           {"totalRelevanceScore", 140},
           {"postsScoredForRelevance", 3},
           {"totalLikes", 7},
           {"totalReposts", 8},
           {"totalReplies", 9},
           {"authorDids", std::move(dids)}};
  // An undated run lacks both keys altogether, rather than holding null or empty text.
  if (dated) {
    run["firstPostDate"] = "2026-11-30T10:00:00.000Z";
    run["lastPostDate"] = "2026-12-01T10:00:00.000Z";
  }
  return run;
}

TEST(HistoryExport, CsvHasOneRowPerRunWithItsGroupsKeywordsAndItsFilters) {
  // Sets the five filters that the results test leaves out and no order, so the sort cell must
  // fall back to "latest".
  Json filtered = runOf("run_2", 3, {"did:a", "did:b"}, true);
  filtered["filters"] = {{"until", "2026-12-01T10:30:00.000Z"},
                         {"mentions", "@bob"},
                         {"lang", "pt"},
                         {"domain", "example.com"},
                         {"tags", {"ai"}}};
  // Each filter here has the wrong type: a number as author, text where the tags need a list, a
  // number as sort. The export must go on and leave those cells unset. The run also has no author
  // list, which counts as 0 authors.
  Json damaged = runOf("run_1", 0, {}, false);
  damaged["filters"] = {{"author", 7}, {"tags", "ai"}, {"sort", 1}};  // read as nothing set
  const std::vector<Json> groups{group("=cmd, here", {filtered, damaged}),
                                 group("東京", {runOf("run_3", 3, {"did:c"}, true)})};
  const auto rows = records(historyCsv(groups));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0],
            "groupId,keywords,runId,date,totalPosts,relevantCount,spamCount,"
            "totalRelevanceScore,postsScoredForRelevance,totalLikes,totalReposts,totalReplies,"
            "authorCount,firstPostDate,lastPostDate,since,until,author,mentions,lang,domain,tags,"
            "sort");
  // The author count is the number of DIDs, here 2. The group id and the stored "@bob" are
  // neutralised like any other text.
  EXPECT_EQ(rows[1],
            "\"'=cmd, here\",\"'=cmd, here\",run_2,2026-12-02T00:00:00.000Z,3,1,2,140,3,7,8,9,2,"
            "2026-11-30T10:00:00.000Z,2026-12-01T10:00:00.000Z,,2026-12-01T10:30:00.000Z,,'@bob,"
            "pt,example.com,#ai,latest");
  // Between the author count 0 and "latest" lie nine empty cells, two for the dates and seven for
  // the filters.
  EXPECT_EQ(rows[2],
            "\"'=cmd, here\",\"'=cmd, here\",run_1,2026-12-02T00:00:00.000Z,0,1,2,140,3,7,8,9,0,,"
            ",,,,,,,,latest");
  EXPECT_EQ(rows[3],
            "東京,東京,run_3,2026-12-02T00:00:00.000Z,3,1,2,140,3,7,8,9,1,"
            "2026-11-30T10:00:00.000Z,2026-12-01T10:00:00.000Z,,,,,,,,latest");
  EXPECT_EQ(records(historyCsv({})).size(), 1u);  // the header alone
}

TEST(HistoryExport, JsonHoldsTheGroupsWhole) {
  const std::vector<Json> groups{group("sun", {runOf("run_1", 2, {"did:a"}, true)})};
  const Json doc = Json::parse(historyJson(groups, at("2026-12-15T17:32:30.000Z")));
  EXPECT_EQ(doc["exportedAt"], "2026-12-15T17:32:30.000Z");
  // Compares the groups in full, including the post summary and each run's limit, which the CSV
  // has no columns for.
  EXPECT_EQ(doc["historyGroups"], Json(groups));
}

// The first person is rated and has a description that starts with "-" and breaks a line. The
// second is unrated, with empty texts and zero counts.
const std::vector<Json> kPeople{
    Json::parse(R"({"did": "did:plc:aa", "handle": "ann.test", "displayName": "Ann",
      "description": "-10% fees\nand more", "followersCount": 1200, "followsCount": 30,
      "postsCount": 5, "firstSeenAt": "2026-12-01T00:00:00.000Z",
      "lastUpdatedAt": "2026-12-02T00:00:00.000Z", "compatibilityScore": 88,
      "compatibilityReason": "Shares the interest in open source"})"),
    Json::parse(R"({"did": "did:plc:bb", "handle": "bob.test", "displayName": "",
      "description": "", "followersCount": 0, "followsCount": 0, "postsCount": 0,
      "firstSeenAt": "2026-12-01T00:00:00.000Z", "lastUpdatedAt": "2026-12-01T00:00:00.000Z"})")};

TEST(PeopleExport, CsvHasOneRowPerPersonAndAnEmptyScoreWhenUnrated) {
  const auto rows = records(peopleCsv(kPeople, "https://bsky.example"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0],
            "did,handle,displayName,description,followersCount,followsCount,postsCount,"
            "compatibilityScore,firstSeenAt,lastUpdatedAt,profileUrl,compatibilityReason");
  // Profile links are built from the handle, whereas the links to posts use the author's DID.
  EXPECT_EQ(rows[1],
            "did:plc:aa,ann.test,Ann,\"'-10% fees\nand more\",1200,30,5,88,"
            "2026-12-01T00:00:00.000Z,2026-12-02T00:00:00.000Z,"
            "https://bsky.example/profile/ann.test,Shares the interest in open source");
  // Zero counts are written as 0, while the missing score and reason stay empty, so "none" and
  // "not rated" remain different.
  EXPECT_EQ(rows[2],
            "did:plc:bb,bob.test,,,0,0,0,,2026-12-01T00:00:00.000Z,2026-12-01T00:00:00.000Z,"
            "https://bsky.example/profile/bob.test,");
}

TEST(PeopleExport, JsonHoldsThePeopleAsStored) {
  const Json doc = Json::parse(peopleJson(kPeople, at("2026-12-15T17:32:30.000Z")));
  EXPECT_EQ(doc["people"], Json(kPeople));
  // The missing score stays a missing key and does not turn into null.
  EXPECT_FALSE(doc["people"][1].contains("compatibilityScore"));
}

// The stores' actions, as the page calls them: a first part, then readExport to the last.
class ExportActionTest : public testing::ResearchTest {
 protected:
  // Finds the action by name and passes its arguments as a JSON array.
  Json call(Store& store, const std::string& action, const Json& args) {
    return run(loop, store.findAction(action)->run(args));
  }
  // The whole file, part by part; checks that each part is bounded and whole characters.
  Json fetch(Store& store, const std::string& action, const std::string& format) {
    Json file = call(store, action, Json::array({format}));
    std::string text = file["text"];
    // Starts from the first part, so a file that fits into it never asks for another. Asking
    // anyway would fail, because a finished file is let go.
    for (Json part = file; !part["last"].get<bool>();) {
      part = call(store, "readExport", Json::array({file["id"]}));
      const std::string piece = part["text"];
      EXPECT_LE(piece.size(), ExportDesk::kPartBytes);
      EXPECT_FALSE(piece.empty());
      // In UTF-8 a byte of the form 10xxxxxx continues a character, so a part that starts with one
      // was cut in the middle of it.
      EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80) << "a character was cut";
      text += piece;
      ++parts;
    }
    file["text"] = text;
    return file;
  }
  std::vector<Json> manyPeople(int n) {
    std::vector<Json> profiles;
    // The descriptions run from 97 to 101 letters plus a two-byte "é", and the names hold wider
    // characters. Byte positions therefore drift from person to person, and the size limit of a
    // part can land inside a character. The follower count equals the index, which gives a known
    // order to sort by.
    for (int i = 0; i < n; ++i)
      profiles.push_back({{"did", "did:plc:p" + std::to_string(i)},
                          {"handle", "p" + std::to_string(i) + ".test"},
                          {"displayName", "東京 🚀 " + std::to_string(i)},
                          {"description", std::string(97 + i % 5, 'x') + "é"},
                          {"followersCount", i}});
    return profiles;
  }
  // Counts the first part too, hence the 1. fetch only adds to it, so a test that reads it sets it
  // back before each fetch.
  int parts = 1;
};

TEST_F(ExportActionTest, StoresGiveNamedFilesAndRefuseUnknownFormats) {
  run(loop, history.loadHistory());
  run(loop, people.loadPeople());
  run(loop, people.upsertPerson(Json{{"did", "did:plc:aa"}, {"handle", "ann.test"}}));
  // The stamp is matched by its shape only, as the name depends on the time of the export.
  const std::string stamp = "\\d{8}T\\d{6}Z";
  for (auto [store, action, format, name, type] :
       {std::tuple<Store*, const char*, const char*, std::string, const char*>{
            &history, "exportHistory", "json", "tarnel-history-" + stamp + "\\.json",
            "application/json"},
        {&history, "exportHistory", "csv", "tarnel-history-" + stamp + "\\.csv",
         "text/csv;charset=utf-8"},
        {&people, "exportPeople", "csv", "tarnel-people-" + stamp + "\\.csv",
         "text/csv;charset=utf-8"}}) {
    const Json file = fetch(*store, action, format);
    EXPECT_TRUE(std::regex_match(file["fileName"].get<std::string>(), std::regex(name)))
        << file["fileName"];
    EXPECT_EQ(file["mediaType"], type);
    EXPECT_FALSE(file["text"].get<std::string>().empty());
  }
  EXPECT_NE(
      fetch(people, "exportPeople", "csv")["text"].get<std::string>().find("did:plc:aa,ann.test"),
      std::string::npos);
  for (auto [store, action] :
       {std::pair<Store*, const char*>{&history, "exportHistory"}, {&people, "exportPeople"}}) {
    // Both an unknown format and a missing argument must come out as an Error, the type that
    // carries a text for the user.
    EXPECT_THROW(call(*store, action, Json::array({"xlsx"})), Error) << action;
    EXPECT_THROW(call(*store, action, Json::array()), Error) << action;  // no format at all
  }
}

TEST_F(ExportActionTest, ALargeFileComesInBoundedPartsThatMakeTheWholeFile) {
  run(loop, people.loadPeople());
  // Enough people for more than one part in either format, which the check on the number of parts
  // relies on.
  run(loop, people.upsertPeople(manyPeople(3000)));
  for (const char* format : {"csv", "json"}) {
    parts = 1;
    const Json file = fetch(people, "exportPeople", format);
    EXPECT_GE(parts, 2) << format;
    // The parts joined together must equal the file built in one go. The JSON holds the time of
    // export, so this also needs a clock that has not moved since.
    EXPECT_EQ(file["text"], exportPeopleFile(exportFormat(format), people.trackedPeople(),
                                             "https://bsky.example", clock.now())
                                .text)
        << format;
    // Fetched to its end, the file is let go.
    try {
      call(people, "readExport", Json::array({file["id"]}));
      ADD_FAILURE() << "read past the end";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "This export is no longer available: export again");
    }
  }
  // A page that never fetched its files to the end holds no more than a couple.
  std::vector<Json> started;
  for (int i = 0; i < 3; ++i) started.push_back(call(people, "exportPeople", Json::array({"csv"})));
  // The oldest unfinished file makes way: with three started, the first id is refused while the
  // third can still be read on.
  EXPECT_THROW(call(people, "readExport", Json::array({started[0]["id"]})), Error);
  EXPECT_FALSE(call(people, "readExport", Json::array({started[2]["id"]}))["text"].empty());
}

TEST_F(ExportActionTest, AListChangedWhileCopiedIsCopiedAgain) {
  run(loop, people.loadPeople());
  run(loop, people.upsertPeople(manyPeople(1000)));
  // Only started, so that the list can be changed while the copy is under way.
  auto exported = testing::start(loop, people.exportPeople("csv"));
  // The earlier calls may have left the loop stopped, and run_one does nothing on a stopped loop.
  loop.restart();
  for (int turn = 0; turn < 3; ++turn) loop.run_one();  // a few slices are copied
  // If the copy had finished already, the sort below would come too late and the test would show
  // nothing.
  ASSERT_FALSE(exported->done);
  // Copying on after this would join slices of two different orders, with some people twice and
  // others missing.
  people.sortPeople("followers");  // the order the file must have
  testing::runUntil(loop, [&] { return exported->done; });
  ASSERT_TRUE(exported->value) << exported->errorText();
  const std::string csv = exportPeopleFile(ExportFormat::Csv, people.trackedPeople(),
                                           "https://bsky.example", clock.now())
                              .text;
  // The action returns only the first part, so it is compared with the same length from the start
  // of the whole file.
  EXPECT_EQ(exported->value->text, csv.substr(0, exported->value->text.size()));
  EXPECT_NE(csv.find("did:plc:p999,"), std::string::npos);
  // The person with 999 followers was added last and must now come before the one with 0. This
  // shows that the expected file itself is sorted, without which the comparison above could pass
  // on the old order.
  EXPECT_LT(csv.find("did:plc:p999,"), csv.find("did:plc:p0,"));
}

}  // namespace
}  // namespace tarnel
