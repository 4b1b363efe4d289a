#include "db3_reader.h"

#include <sqlite3.h>

#include "errors.h"

namespace ostrel_calibrate
{
namespace
{
std::string Column(sqlite3_stmt* statement, int column)
{
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}
}  // namespace

void Db3Reader::Close::operator()(sqlite3* database) const
{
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
  database_.reset(database);
  if (opened != SQLITE_OK)
    Fail("cannot be opened");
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
      "SELECT messages.data, topics.name, messages.id FROM messages JOIN topics ON messages.topic_id = topics.id "
      "WHERE messages.topic_id IN (";
  for (std::size_t i = 0; i < wanted_ids.size(); ++i)
    query += (i ? ", " : "") + std::to_string(wanted_ids[i]);
  query += ") ORDER BY messages.id";
  sqlite3_stmt* messages = nullptr;
  const int selected = sqlite3_prepare_v2(database, query.c_str(), -1, &messages, nullptr);
  messages_.reset(messages);
  if (selected != SQLITE_OK)
    Fail("cannot list its messages");
}

void Db3Reader::Fail(const std::string& what) const
{
  const std::string reason = database_ ? sqlite3_errmsg(database_.get()) : "out of memory";
  throw InputError(path_ + ": not a readable rosbag2 sqlite3 file: it " + what + " (" + reason + ")");
}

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
  message.data = static_cast<const std::uint8_t*>(sqlite3_column_blob(messages, 0));
  message.size = static_cast<std::size_t>(sqlite3_column_bytes(messages, 0));
  message.where = "message " + std::to_string(sqlite3_column_int64(messages, 2));
  return true;
}
}  // namespace ostrel_calibrate
