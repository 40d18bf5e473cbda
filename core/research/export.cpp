/*
 * Turns search results, run history and people records into CSV or JSON files and hands the text
 * out in parts. The table builders make typed cells, and csvTable escapes them, so quoting and
 * formula handling sit in one place. ExportDesk runs a build on its own single thread, keeps the
 * finished file on the caller's side, and gives the first part at once; read then gives the
 * following parts until the last, when the file is dropped. copyInSlices copies a list that may
 * change meanwhile, and starts over when it does.
 */
#include "core/research/export.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <cctype>
#include <cmath>
#include <ctime>

#include "core/runtime/cancellation.h"
#include "core/runtime/error.h"
#include "core/runtime/time_format.h"

namespace tarnel {

using std::chrono::system_clock;

namespace {

constexpr std::size_t kSlugLimit = 40;
constexpr const char* kCsvType = "text/csv;charset=utf-8";
constexpr const char* kJsonType = "application/json";

// A count or score from a record; an empty cell when the record has none.
CsvCell numberCell(const Json& value) {
  if (value.is_number_integer()) return CsvCell::integer(value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double n = value.get<double>();
    // Whole floats are written without a fraction: 85.0 becomes 85, while 0.75 keeps its own form.
    // The bound 9e15 lies just under 2^53, up to which a double holds every integer exactly, so
    // the cast loses nothing.
    if (std::isfinite(n) && n == std::trunc(n) && std::fabs(n) < 9e15)
      return CsvCell::integer(static_cast<std::int64_t>(n));
    if (std::isfinite(n)) return {value.dump(), true};
  }
  return {};
}

// A time in the stored ISO form, whatever ISO form the record had; other text as it stands.
std::string isoTime(const std::string& text) {
  if (const auto time = parseIsoTime(text)) return formatIsoUtc(*time);
  return text;
}

std::string trimmedOrigin(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string percentEncoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    // ASCII by value: std::isalnum follows the locale GTK sets.
    if ((c < 0x80 && std::isalnum(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The post's page on the Bluesky web app: the author's DID and the record key of its URI.
std::string postUrl(const std::string& appUrl, const std::string& did, const std::string& uri) {
  if (did.empty() || uri.empty()) return {};
  // The key is what follows the last slash. Without a slash rfind gives npos, adding 1 wraps to 0,
  // and the whole text is used.
  return trimmedOrigin(appUrl) + "/profile/" + did + "/post/" +
         percentEncoded(uri.substr(uri.rfind('/') + 1));
}

std::string profileUrl(const std::string& appUrl, const std::string& handle) {
  if (handle.empty()) return {};
  return trimmedOrigin(appUrl) + "/profile/" + percentEncoded(handle);
}

// The result points into scores and holds only while that object is unchanged. Null stands for a
// post without a usable rating, which callers write differently from a rating of zero.
const Json* ratingOf(const Json& scores, const std::string& uri) {
  if (!scores.is_object()) return nullptr;
  const auto it = scores.find(uri);
  return it != scores.end() && it->is_object() ? &*it : nullptr;
}

// The signals that fired for a post: a list of texts, empty when none did.
std::vector<std::string> signalsOf(const Json& signals, const std::string& uri) {
  std::vector<std::string> lines;
  const Json& list = memberAt(signals, uri.c_str());
  if (list.is_array())
    for (const Json& line : list)
      if (line.is_string()) lines.push_back(line.get<std::string>());
  return lines;
}

// Several lines in one cell, in their order.
std::string joined(const std::vector<std::string>& lines) {
  std::string cell;
  for (const auto& line : lines) cell += (cell.empty() ? "" : "; ") + line;
  return cell;
}

std::string jsonText(const Json& value) {
  // Broken UTF-8 is replaced instead of raising, so one damaged text does not cost the whole file.
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string csvText(const std::vector<std::string>& header,
                    const std::vector<std::vector<CsvCell>>& rows) {
  // The byte order mark tells spreadsheet programs that the text is UTF-8.
  return std::string(kUtf8Bom) + csvTable(header, rows);
}

// Spreadsheets skip leading blanks before reading a formula, so the first other character counts.
bool looksLikeFormula(std::string_view text) {
  if (!text.empty() && (text[0] == '\t' || text[0] == '\r')) return true;
  static constexpr std::string_view kBlanks[] = {" ", "\t", "\r", "\n", "\xC2\xA0", kUtf8Bom};
  // Blanks may come in any mix, so passes repeat until one removes nothing: a space and a tab
  // before "=1" are both stripped, and the text counts as a formula.
  for (bool skipped = true; skipped;) {
    skipped = false;
    for (const auto blank : kBlanks)
      if (text.starts_with(blank)) {
        text.remove_prefix(blank.size());
        skipped = true;
      }
  }
  return !text.empty() && std::string_view("=+-@").find(text[0]) != std::string_view::npos;
}

// The filters of a search, one column each, as a run records them: empty when not set.
const std::vector<std::string> kFilterColumns = {"since", "until",  "author", "mentions",
                                                 "lang",  "domain", "tags",   "sort"};

// Must give one cell per name in kFilterColumns and in that order, because withFilterColumns adds
// the same list to the header.
std::vector<CsvCell> filterCells(const Json& filters) {
  std::vector<CsvCell> cells;
  for (const std::string& name : kFilterColumns) {
    const Json& value = memberAt(filters, name.c_str());
    if (name == "tags") {
      std::string tags;
      for (const Json& tag : value.is_array() ? value : Json::array())
        if (tag.is_string()) tags += (tags.empty() ? "#" : " #") + tag.get<std::string>();
      cells.emplace_back(tags);
    } else if (name == "sort") {
      // SearchFilters::toJson records the order only for "top", so anything else is written as
      // "latest".
      cells.emplace_back(value == "top" ? "top" : "latest");
    } else {
      cells.emplace_back(value.is_string() ? value.get<std::string>() : std::string());
    }
  }
  return cells;
}

std::vector<std::string> withFilterColumns(std::vector<std::string> header) {
  header.insert(header.end(), kFilterColumns.begin(), kFilterColumns.end());
  return header;
}

// The end of a part that starts at `offset`: at most kPartBytes on, never inside a character.
std::size_t partEnd(const std::string& text, std::size_t offset) {
  std::size_t end = std::min(text.size(), offset + ExportDesk::kPartBytes);
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of a character. A cut before
  // the third byte of a three-byte character moves back by two, and the character goes whole into
  // the next part.
  while (end < text.size() && end > offset &&
         (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return end;
}

ExportFile file(std::string fileName, ExportFormat format, std::string text) {
  return {std::move(fileName), format == ExportFormat::Csv ? kCsvType : kJsonType, std::move(text)};
}

}  // namespace

std::string csvField(const CsvCell& cell) {
  std::string text = cell.value;
  // The apostrophe makes a spreadsheet show the text instead of computing it. Number cells are
  // exempt, so -5 stays a number; a text "=1+1" becomes "'=1+1". It goes in before the quoting
  // below and so lands inside the quotes.
  if (!cell.number && looksLikeFormula(text)) text.insert(text.begin(), '\'');
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string csvTable(const std::vector<std::string>& header,
                     const std::vector<std::vector<CsvCell>>& rows) {
  std::string out;
  // One lambda writes header and rows alike: CsvCell(cell) turns a header string into a text cell.
  // Row lengths are not compared with the header, so the builders must keep both in step.
  auto record = [&out](const auto& cells) {
    bool first = true;
    for (const auto& cell : cells) {
      if (!first) out += ',';
      first = false;
      out += csvField(CsvCell(cell));
    }
    out += "\r\n";
  };
  record(header);
  for (const auto& row : rows) record(row);
  return out;
}

ExportFormat exportFormat(const std::string& name) {
  if (name == "csv") return ExportFormat::Csv;
  if (name == "json") return ExportFormat::Json;
  throw Error("Unknown export format \"" + name + "\": choose \"csv\" or \"json\"");
}

Json ExportFile::toJson() const {
  return Json{{"fileName", fileName}, {"mediaType", mediaType}, {"text", text}};
}

std::string exportSlug(std::string_view keywords) {
  std::string slug;
  // A dash is owed, not written, until the next letter or digit comes, so a run of other
  // characters gives one dash and none leads: "C++ & Rust!" becomes "c-rust". Letters outside
  // ASCII count as gaps, and a text of only those becomes "search".
  bool gap = false;
  for (const unsigned char c : keywords) {
    if (c < 0x80 && std::isalnum(c)) {
      if (gap && !slug.empty()) slug += '-';
      gap = false;
      if (slug.size() >= kSlugLimit) break;
      slug += static_cast<char>(std::tolower(c));
    } else {
      gap = true;
    }
  }
  // A dash after 40 characters makes 41, which this cuts; a dash that is itself the 40th is taken
  // off by the loop below.
  if (slug.size() > kSlugLimit) slug.resize(kSlugLimit);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "search" : slug;
}

std::string exportFileName(std::string_view kind, std::string_view slug,
                           system_clock::time_point now, ExportFormat format) {
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string name = "tarnel-" + std::string(kind);
  if (!slug.empty()) name += "-" + std::string(slug);
  return name + "-" + stamp + (format == ExportFormat::Csv ? ".csv" : ".json");
}

std::string resultsCsv(const Json& posts, const Json& scores, const Json& signals,
                       const std::string& query, const Json& filters,
                       const std::string& blueskyAppUrl) {
  // The query and filters are the same for every row, so their cells are made once and appended to
  // each.
  const std::vector<CsvCell> search = [&] {
    std::vector<CsvCell> cells{query};
    for (auto& cell : filterCells(filters)) cells.push_back(std::move(cell));
    return cells;
  }();
  std::vector<std::vector<CsvCell>> rows;
  // The conditional mixes a reference with a temporary, so it yields a copy of the list that the
  // loop keeps alive; references taken from post end with the loop.
  for (const Json& post : posts.is_array() ? posts : Json::array()) {
    const std::string uri = textAt(post, "uri");
    const Json& author = memberAt(post, "author");
    const Json* rating = ratingOf(scores, uri);
    // These 14 cells, then the query and the 8 filter cells, must follow the order of the header
    // below. Without a rating its three cells stay empty, which tells an unscored post from one
    // scored 0.
    rows.push_back(
        {uri, postUrl(blueskyAppUrl, textAt(author, "did"), uri), textAt(author, "did"),
         textAt(author, "handle"), textAt(author, "displayName"),
         textAt(memberAt(post, "record"), "text"), isoTime(textAt(post, "indexedAt")),
         numberCell(memberAt(post, "likeCount")), numberCell(memberAt(post, "repostCount")),
         numberCell(memberAt(post, "replyCount")),
         rating ? numberCell(memberAt(*rating, "relevance")) : CsvCell(),
         rating ? CsvCell(memberAt(*rating, "isSpam") == true ? "true" : "false") : CsvCell(),
         rating ? textAt(*rating, "reason") : CsvCell(), joined(signalsOf(signals, uri))});
    rows.back().insert(rows.back().end(), search.begin(), search.end());
  }
  return csvText(withFilterColumns({"uri", "url", "authorDid", "authorHandle", "authorDisplayName",
                                    "text", "indexedAt", "likeCount", "repostCount", "replyCount",
                                    "relevance", "isSpam", "reason", "signals", "query"}),
                 rows);
}

std::string resultsJson(const Json& posts, const Json& scores, const Json& signals,
                        const std::string& query, const Json& filters,
                        const std::string& blueskyAppUrl, system_clock::time_point now) {
  Json entries = Json::array();
  for (const Json& post : posts.is_array() ? posts : Json::array()) {
    const std::string uri = textAt(post, "uri");
    const Json& author = memberAt(post, "author");
    const Json* rating = ratingOf(scores, uri);
    // A missing count becomes 0 here, while the CSV leaves its cell empty.
    auto count = [&post](const char* key) {
      const Json& n = memberAt(post, key);
      return n.is_number() ? n : Json(0);
    };
    // Stays null for an unscored post. In a rating, isSpam is true only for a JSON true, and
    // reason is left out unless it is text.
    Json rated = nullptr;
    if (rating) {
      rated = Json{{"relevance", memberAt(*rating, "relevance")},
                   {"isSpam", memberAt(*rating, "isSpam") == true}};
      if (const Json& why = memberAt(*rating, "reason"); why.is_string()) rated["reason"] = why;
    }
    entries.push_back({{"uri", uri},
                       {"url", postUrl(blueskyAppUrl, textAt(author, "did"), uri)},
                       {"author",
                        {{"did", textAt(author, "did")},
                         {"handle", textAt(author, "handle")},
                         {"displayName", textAt(author, "displayName")}}},
                       {"text", textAt(memberAt(post, "record"), "text")},
                       {"indexedAt", isoTime(textAt(post, "indexedAt"))},
                       {"likeCount", count("likeCount")},
                       {"repostCount", count("repostCount")},
                       {"replyCount", count("replyCount")},
                       {"rating", std::move(rated)},
                       {"signals", signalsOf(signals, uri)}});
  }
  return jsonText({{"exportedAt", formatIsoUtc(now)},
                   {"query", query},
                   {"filters", filters.is_object() ? filters : Json::object()},
                   {"posts", std::move(entries)}});
}

std::string historyCsv(const std::vector<Json>& groups) {
  std::vector<std::vector<CsvCell>> rows;
  for (const Json& group : groups) {
    const Json& runs = memberAt(group, "runs");
    // One row per run, with the group's id and keywords repeated; a group without runs gives no
    // row.
    for (const Json& run : runs.is_array() ? runs : Json::array()) {
      const Json& dids = memberAt(run, "authorDids");
      std::vector<CsvCell> row{textAt(group, "id"), textAt(group, "keywords"), textAt(run, "runId"),
                               isoTime(textAt(run, "date"))};
      for (const char* key :
           {"totalPosts", "relevantCount", "spamCount", "totalRelevanceScore",
            "postsScoredForRelevance", "totalLikes", "totalReposts", "totalReplies"})
        row.push_back(numberCell(memberAt(run, key)));
      // Only the number of authors goes into the table; a run without the list counts as 0, not as
      // an empty cell.
      row.push_back(CsvCell::integer(dids.is_array() ? static_cast<std::int64_t>(dids.size()) : 0));
      row.push_back(isoTime(textAt(run, "firstPostDate")));
      row.push_back(isoTime(textAt(run, "lastPostDate")));
      for (auto& cell : filterCells(memberAt(run, "filters"))) row.push_back(std::move(cell));
      rows.push_back(std::move(row));
    }
  }
  return csvText(
      withFilterColumns({"groupId", "keywords", "runId", "date", "totalPosts", "relevantCount",
                         "spamCount", "totalRelevanceScore", "postsScoredForRelevance",
                         "totalLikes", "totalReposts", "totalReplies", "authorCount",
                         "firstPostDate", "lastPostDate"}),
      rows);
}

std::string historyJson(const std::vector<Json>& groups, system_clock::time_point now) {
  // The groups go in as they are, so times keep their recorded form and fields without a CSV
  // column are included.
  return jsonText({{"exportedAt", formatIsoUtc(now)}, {"historyGroups", Json(groups)}});
}

std::string peopleCsv(const std::vector<Json>& people, const std::string& blueskyAppUrl) {
  std::vector<std::vector<CsvCell>> rows;
  for (const Json& person : people) {
    std::vector<CsvCell> row{textAt(person, "did"), textAt(person, "handle"),
                             textAt(person, "displayName"), textAt(person, "description")};
    for (const char* key : {"followersCount", "followsCount", "postsCount", "compatibilityScore"})
      row.push_back(numberCell(memberAt(person, key)));
    row.push_back(isoTime(textAt(person, "firstSeenAt")));
    row.push_back(isoTime(textAt(person, "lastUpdatedAt")));
    row.push_back(profileUrl(blueskyAppUrl, textAt(person, "handle")));
    row.push_back(textAt(person, "compatibilityReason"));
    rows.push_back(std::move(row));
  }
  return csvText({"did", "handle", "displayName", "description", "followersCount", "followsCount",
                  "postsCount", "compatibilityScore", "firstSeenAt", "lastUpdatedAt", "profileUrl",
                  "compatibilityReason"},
                 rows);
}

std::string peopleJson(const std::vector<Json>& people, system_clock::time_point now) {
  return jsonText({{"exportedAt", formatIsoUtc(now)}, {"people", Json(people)}});
}

ExportFile exportResultsFile(ExportFormat format, const Json& posts, const Json& scores,
                             const Json& signals, const std::string& query, const Json& filters,
                             const std::string& blueskyAppUrl, system_clock::time_point now) {
  const std::string name = exportFileName("results", exportSlug(query), now, format);
  return file(name, format,
              format == ExportFormat::Csv
                  ? resultsCsv(posts, scores, signals, query, filters, blueskyAppUrl)
                  : resultsJson(posts, scores, signals, query, filters, blueskyAppUrl, now));
}

ExportFile exportHistoryFile(ExportFormat format, const std::vector<Json>& groups,
                             system_clock::time_point now) {
  return file(exportFileName("history", "", now, format), format,
              format == ExportFormat::Csv ? historyCsv(groups) : historyJson(groups, now));
}

ExportFile exportPeopleFile(ExportFormat format, const std::vector<Json>& people,
                            const std::string& blueskyAppUrl, system_clock::time_point now) {
  return file(
      exportFileName("people", "", now, format), format,
      format == ExportFormat::Csv ? peopleCsv(people, blueskyAppUrl) : peopleJson(people, now));
}

Json ExportPart::toJson() const {
  return Json{
      {"id", id}, {"fileName", fileName}, {"mediaType", mediaType}, {"text", text}, {"last", last}};
}

ExportDesk::ExportDesk() = default;
ExportDesk::~ExportDesk() = default;  // the worker finishes the file under way first

// The single thread is started by the first build and takes jobs one after another. The caller
// gets the first part back and fetches the rest by its id through read.
Task<ExportPart> ExportDesk::build(std::function<ExportFile()> build) {
  // Only the job's own data crosses to the worker; the caller resumes on the loop.
  if (!worker_) worker_ = std::make_unique<asio::thread_pool>(1);
  // Mutable, so that the job and the list it holds move to the worker: neither a copy nor the
  // freeing of 10,000 records may fall on the loop.
  auto initiate = [pool = worker_->get_executor(), build = std::move(build)](auto handler) mutable {
    // Tracked work keeps the caller's loop from running out of work and stopping while the job is
    // on the pool.
    auto caller = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
    asio::post(pool, [build = std::move(build), handler = std::move(handler), caller]() mutable {
      ExportFile made;
      std::string failure;
      try {
        made = build();
      } catch (const std::exception& e) {
        // An exception cannot cross to the waiting coroutine by itself, so its text travels with
        // the result and is raised again after the resume; empty text means success.
        failure = e.what();
      }
      // Goes back through the caller's executor, so the coroutine resumes there and kept_ and
      // lastId_ are not touched by the worker.
      asio::post(caller, [handler = std::move(handler), made = std::move(made),
                          failure = std::move(failure)]() mutable {
        std::move(handler)(std::move(made), std::move(failure));
      });
    });
  };
  asio::use_awaitable_t<> token;
  std::tuple<ExportFile, std::string> done =
      co_await asio::async_initiate<asio::use_awaitable_t<>, void(ExportFile, std::string)>(
          std::move(initiate), token);
  ExportFile made = std::move(std::get<0>(done));
  const std::string failure = std::move(std::get<1>(done));
  if (!failure.empty()) throw Error("Export failed: " + failure);
  // The job runs to its end on the pool; a cancellation that came meanwhile is acted on here,
  // before the file is kept, so no file stays behind whose id nobody received.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throwCancelled();
  // Makes room before adding, so files not read to the end cannot pile up. The id of a dropped
  // file makes read raise.
  if (kept_.size() >= kKeptFiles) kept_.erase(kept_.begin());  // the oldest
  kept_.push_back(Kept{"export-" + std::to_string(++lastId_), std::move(made), 0});
  co_return next(kept_.size() - 1);
}

ExportPart ExportDesk::read(const std::string& id) {
  // Each call moves the file's offset on, so a part is given once and the parts come in order.
  for (std::size_t i = 0; i < kept_.size(); ++i)
    if (kept_[i].id == id) return next(i);
  throw Error("This export is no longer available: export again");
}

ExportPart ExportDesk::next(std::size_t index) {
  Kept& kept = kept_[index];
  const std::string& text = kept.file.text;
  const std::size_t end = partEnd(text, kept.offset);
  // The part copies its text before the erase below, which ends the kept and text references. An
  // empty file gives one empty part marked last; plain ASCII text of exactly twice the limit gives
  // two parts, one byte more gives three.
  ExportPart part{kept.id, kept.file.fileName, kept.file.mediaType,
                  text.substr(kept.offset, end - kept.offset), end >= text.size()};
  kept.offset = end;
  if (part.last) kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(index));
  return part;
}

Task<std::vector<Json>> copyInSlices(const std::vector<Json>& records,
                                     std::function<std::uint64_t()> version) {
  // Well under a millisecond of copying per slice, on a busy machine too.
  constexpr std::size_t kSlice = 50;
  const auto executor = co_await asio::this_coro::executor;
  std::vector<Json> copy;
  std::uint64_t copying = version();
  for (std::size_t at = 0; at < records.size();) {
    // Size and iterators are taken anew for each slice, since the list may have grown or moved
    // during the pause. 120 records go as 50, 50 and 20, with two pauses.
    const std::size_t end = std::min(records.size(), at + kSlice);
    copy.insert(copy.end(), records.begin() + static_cast<std::ptrdiff_t>(at),
                records.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
    // Leaves before the pause, so nothing else on the loop runs between the last slice and the
    // return, and no further version check is needed.
    if (at == records.size()) break;
    co_await asio::post(executor, use_awaitable);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throwCancelled();
    // A changed version could mean a mix of old and new records, so copying starts again from the
    // first; a list emptied meanwhile gives an empty copy.
    if (version() != copying) {
      copying = version();
      copy.clear();
      at = 0;
    }
  }
  co_return copy;
}

}  // namespace tarnel
