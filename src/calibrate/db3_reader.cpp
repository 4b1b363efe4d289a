/*
 * Streams the messages of a sqlite3 recording through one prepared query, which the constructor
 * sets up and Next steps through. The constructor opens the file read-only and installs a work
 * limit, checks the shape of both tables, lists the topics and builds the query from the ids of
 * the wanted ones, in that order, as each step relies on the one before. Failures leave as
 * InputError, worded by Fail where sqlite's own reason matters and by Refusal where the layout is
 * wrong. The topic list stays unchanged after construction, because messages point into it.
 */
#include "db3_reader.h"

#include <cctype>
#include <cstdint>

#include <sqlite3.h>
#include <sys/stat.h>

#include "errors.h"
#include "ostrel/core/result/report.h"

namespace ostrel_calibrate
{
namespace
{
// A SQL NULL comes back from sqlite as a null pointer and becomes an empty string here. The text
// is copied because sqlite's buffer does not outlast the current row.
std::string Column(sqlite3_stmt* statement, int column)
{
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// Reading a recorder's tables whole takes a few virtual machine steps per byte
// of the file; a file whose queries take many times that is computing, not reading.
constexpr int kStepsPerCheck = 1000;
// Together with kStepsPerCheck this allows 64 steps a byte: a file of 10,000,000 bytes gets
// 100,000 + 10,000 * 64 = 740,000 checks, which is 740 million steps.
constexpr std::uint64_t kStepsPerByte = 64;
constexpr std::uint64_t kSmallestBudget = 100000;  // checks, for the tables' lookups in a tiny file

// A nonzero return makes sqlite interrupt the running query. The count runs on over all queries of
// one reader, so the budget covers them together and not each by itself.
int StopRunaway(void* work)
{
  Db3Reader::Work& done = *static_cast<Db3Reader::Work*>(work);
  return ++done.checks > done.budget ? 1 : 0;
}
}  // namespace

void Db3Reader::Close::operator()(sqlite3* database) const
{
  // sqlite refuses to close a database that still has open statements. messages_ is declared after
  // database_, so it is destroyed, and its statement finalized, first.
  sqlite3_close(database);
}

void Db3Reader::Close::operator()(sqlite3_stmt* statement) const
{
  sqlite3_finalize(statement);
}

Db3Reader::Db3Reader(const std::string& path, const std::set<std::string>& topics) : path_(path)
{
  sqlite3* database = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr);
  // sqlite usually hands back a handle even when opening fails, so it is owned before the result
  // is looked at, and Fail can read the reason from it.
  database_.reset(database);
  if (opened != SQLITE_OK)
    Fail("cannot be opened");
  struct stat status;
  const std::uint64_t bytes = stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  // A file that stat cannot measure counts as 0 bytes and gets the smallest budget.
  work_.budget = kSmallestBudget + bytes / kStepsPerCheck * kStepsPerByte;
  // sqlite keeps the address of work_, so the reader must not move in memory while the database is
  // open. The handler goes in before the first query so that the table checks count too.
  sqlite3_progress_handler(database, kStepsPerCheck, StopRunaway, &work_);
  RequireRecorderTable("topics", {"id", "name", "type", "serialization_format"});
  RequireRecorderTable("messages", {"id", "topic_id", "timestamp", "data"});
  sqlite3_stmt* statement = nullptr;
  const int prepared = sqlite3_prepare_v2(
      database, "SELECT id, name, type, serialization_format FROM topics ORDER BY id", -1, &statement, nullptr);
  const std::unique_ptr<sqlite3_stmt, Close> listing(statement);
  if (prepared != SQLITE_OK)
    Fail("cannot list its topics");
  std::vector<long long> wanted_ids;
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW)
  {
    topics_.push_back({Column(statement, 1), Column(statement, 2), Column(statement, 3)});
    if (topics.count(topics_.back().name))
      wanted_ids.push_back(sqlite3_column_int64(statement, 0));
  }
  if (step != SQLITE_DONE)
    Fail("cannot list its topics");
  // The row id is the order rosbag2 wrote the messages in; the wanted topics are
  // picked by the database so that the others are never read.
  std::string query =
      "SELECT messages.data, topics.name, messages.id, messages.timestamp FROM messages JOIN topics ON "
      "messages.topic_id = topics.id WHERE messages.topic_id IN (";
  // Ids 3 and 7 give "IN (3, 7)". With no wanted topic the list is empty, which sqlite accepts and
  // which matches no row, so Next reports the end at once.
  for (std::size_t i = 0; i < wanted_ids.size(); ++i)
    query += (i ? ", " : "") + std::to_string(wanted_ids[i]);
  query += ") ORDER BY messages.id";
  sqlite3_stmt* messages = nullptr;
  const int selected = sqlite3_prepare_v2(database, query.c_str(), -1, &messages, nullptr);
  messages_.reset(messages);
  if (selected != SQLITE_OK)
    Fail("cannot list its messages");
}

std::string Db3Reader::Refusal(const std::string& why) const
{
  return path_ + ": not a rosbag2 sqlite3 file: " + why;
}

// Views, virtual tables and computed columns run the file's own SQL on every read: a recursive
// view never ends. A recorder writes plain tables, and only those are read.
void Db3Reader::RequireRecorderTable(const std::string& table, const std::vector<std::string>& columns)
{
  sqlite3* database = database_.get();
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(database, "SELECT type, sql FROM sqlite_master WHERE name = ?", -1, &statement, nullptr);
  std::unique_ptr<sqlite3_stmt, Close> schema(statement);
  if (statement == nullptr)
    Fail("cannot list its tables");
  sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(statement) != SQLITE_ROW)
    throw InputError(Refusal("it has no " + table + " table"));
  const std::string type = Column(statement, 0);
  std::string sql = Column(statement, 1).substr(0, 64);
  for (char& c : sql)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type != "table" || sql.compare(0, 14, "CREATE VIRTUAL") == 0)
    throw InputError(Refusal("its " + table + " is " + (type == "table" ? "a virtual table" : "a " + type) +
                             ", not the plain table a recorder writes"));
  statement = nullptr;
  sqlite3_prepare_v2(database, "SELECT name, hidden FROM pragma_table_xinfo(?)", -1, &statement, nullptr);
  // Taking over the second statement finalizes the first, whose columns are already copied into
  // type and sql.
  schema.reset(statement);
  if (statement == nullptr)
    Fail("cannot list its tables");
  sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  std::set<std::string> found;
  while (sqlite3_step(statement) == SQLITE_ROW)
  {
    // table_xinfo, unlike table_info, also lists generated columns, and marks them with a nonzero
    // `hidden`.
    if (sqlite3_column_int(statement, 1) != 0)
      throw InputError(Refusal("its " + table + " table has a computed column (" +
                               ostrel::PrintableText(Column(statement, 0)) + "), which a recorder never writes"));
    found.insert(Column(statement, 0));
  }
  for (const std::string& column : columns)
    if (!found.count(column))
      throw InputError(Refusal("its " + table + " table has no " + column + " column"));
}

void Db3Reader::Fail(const std::string& what) const
{
  // sqlite would describe a stopped query merely as interrupted, so an overspent budget is looked
  // at first and gets its own line.
  if (work_.checks > work_.budget)
    throw InputError(Refusal("reading it takes far longer than its size allows (the file computes its rows)"));
  const std::string reason = database_ ? sqlite3_errmsg(database_.get()) : "out of memory";
  throw InputError(path_ + ": not a readable rosbag2 sqlite3 file: it " + what + " (" + reason + ")");
}

// The wanted set is ignored: the whole topics table comes back, and the message query is not
// touched.
std::vector<RecordedTopic> Db3Reader::FindTopics(const std::set<std::string>&)
{
  return topics_;
}

bool Db3Reader::Next(RecordedMessage& message)
{
  sqlite3_stmt* messages = messages_.get();
  const int step = sqlite3_step(messages);
  if (step == SQLITE_DONE)
    return false;
  if (step != SQLITE_ROW)
    Fail("cannot be read on");
  const std::string name = Column(messages, 1);
  message.topic = nullptr;
  for (const RecordedTopic& topic : topics_)
    if (topic.name == name)
      message.topic = &topic;
  if (message.topic == nullptr)
    Fail("holds a message of a topic its table of topics lacks");
  // The payload is not copied: the pointer belongs to the current row and is no longer valid after
  // the next call of Next.
  message.data = static_cast<const std::uint8_t*>(sqlite3_column_blob(messages, 0));
  message.size = static_cast<std::size_t>(sqlite3_column_bytes(messages, 0));
  message.position = {static_cast<std::uint64_t>(sqlite3_column_int64(messages, 2)), 0};
  message.time = static_cast<std::uint64_t>(sqlite3_column_int64(messages, 3));
  message.where = "message " + std::to_string(sqlite3_column_int64(messages, 2));
  return true;
}
}  // namespace ostrel_calibrate
