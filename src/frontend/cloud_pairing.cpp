#include "ostrel/frontend/cloud_pairing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace ostrel
{
namespace
{
constexpr std::int64_t kNsPerSecond = 1000000000;
// Stamps of one topic that go back by more than this are a restart, not jitter between drivers on one topic.
constexpr double kStampJumpTolerance = 1.0;
// ROS 1 durations, which the live synchroniser subtracts stamps as, end at 2^31 s; Finish's end marks lie
// up to 1000 s past the newest cloud. Stamps further apart are no pair of one rig.
constexpr double kComparableSpan = 2147483647.0 - 2000.0;
// How much a later candidate must beat the current one by: message_filters' default.
constexpr double kAgePenalty = 0.1;
// Far enough past every waiting cloud that no pair with one of them can beat the waiting ones.
constexpr std::int64_t kEndMarkDistance = 1000 * kNsPerSecond;

// Seconds as ROS writes a stamp out: whole seconds plus nanoseconds, summed as doubles.
double Seconds(std::int64_t stamp_ns)
{
  const std::int64_t sec = stamp_ns / kNsPerSecond - (stamp_ns % kNsPerSecond < 0 ? 1 : 0);
  return static_cast<double>(sec) + 1e-9 * static_cast<double>(stamp_ns - sec * kNsPerSecond);
}

// A span scaled by the age penalty, rounded to the nanosecond as a ROS duration scales: through seconds.
std::int64_t Penalised(std::int64_t span_ns)
{
  const double scaled = Seconds(span_ns) * (1 + kAgePenalty);
  const double sec = std::floor(scaled);
  return static_cast<std::int64_t>(sec) * kNsPerSecond + std::llround((scaled - sec) * 1e9);
}

std::string Formatted(const char* format, const char* role, double a, double b = 0.0, double c = 0.0)
{
  char text[512];
  std::snprintf(text, sizeof text, format, role, a, b, c);
  return text;
}
}  // namespace

void StampWatch::Reset()
{
  newest_stamp_[0] = newest_stamp_[1] = -std::numeric_limits<double>::infinity();
  oldest_stamp_ = std::numeric_limits<double>::infinity();
}

std::optional<std::string> StampWatch::Check(int index, std::int64_t stamp_ns)
{
  const double stamp = Seconds(stamp_ns);
  const char* role = index == 0 ? "parent" : "child";
  std::optional<std::string> restart;
  // A driver stamps its clouds in order, so a step back means a bag or a clock started over. The
  // pairing would keep the clouds queued before it and match none of the new ones until its queue
  // overflows (message_filters resets itself only for simulated time, when asked).
  if (stamp < newest_stamp_[index] - kStampJumpTolerance)
  {
    restart = Formatted(
        "%s cloud stamps jumped back by %.3f s (from %.6f to %.6f): was a bag or the clock "
        "restarted? Pairing starts over from this cloud.",
        role, newest_stamp_[index] - stamp, newest_stamp_[index], stamp);
    Reset();
  }
  // Stamps decades apart cannot be compared, let alone paired: start over.
  const double newest = std::max({newest_stamp_[0], newest_stamp_[1], stamp});
  if (newest - std::min(oldest_stamp_, stamp) > kComparableSpan)
  {
    restart = Formatted(
        "%s cloud stamp %.6f lies decades away from the clouds waiting to be paired. Pairing "
        "starts over from this cloud.",
        role, stamp);
    Reset();
  }
  oldest_stamp_ = std::min(oldest_stamp_, stamp);
  newest_stamp_[index] = std::max(newest_stamp_[index], stamp);
  return restart;
}

bool WaitingBound::Exceeded(int index, std::function<bool()> held, std::size_t bytes, std::string& warning)
{
  warning.clear();
  waiting_.erase(
      std::remove_if(waiting_.begin(), waiting_.end(), [](const Waiting& waiting) { return !waiting.held(); }),
      waiting_.end());
  waiting_.push_back({std::move(held), index, bytes});
  std::size_t total = 0;
  int clouds[2] = {0, 0};
  for (const Waiting& waiting : waiting_)
  {
    total += waiting.bytes;
    ++clouds[waiting.index];
  }
  if (total <= max_bytes_)
    return false;
  if (said_)
    return true;
  said_ = true;
  char text[512];
  std::snprintf(text, sizeof text,
                "The clouds waiting to be paired hold %.0f MB (%d parent, %d child clouds), more than max_waiting_mb "
                "%.0f: they are dropped and pairing starts over. Is one topic silent, or are its stamps far from the "
                "other's?",
                total / 1048576.0, clouds[0], clouds[1], max_bytes_ / 1048576.0);
  warning = text;
  return true;
}

CloudPairing::CloudPairing(PairHandler on_pair, LineHandler on_lines, std::uint32_t queue_size,
                           std::size_t max_waiting_bytes)
  : on_pair_(std::move(on_pair)),
    on_lines_(std::move(on_lines)),
    queue_size_(std::max<std::uint32_t>(queue_size, 1)),
    waiting_(max_waiting_bytes)
{
  Restart();
}

void CloudPairing::Restart()
{
  for (int index = 0; index < 2; ++index)
  {
    queues_[index].clear();
    past_[index].clear();
    dropped_[index] = false;
  }
  candidate_.reset();
  pivot_ = -1;
  waiting_.Reset();
}

void CloudPairing::Add(int index, const CloudMsg& msg)
{
  const std::optional<std::string> restart = stamps_.Check(index, msg->stamp_ns);
  if (restart)
  {
    if (on_lines_)
      on_lines_({{UserLine::Level::kWarn, *restart}});
    Restart();
  }
  Queue(index, msg);
  std::string warning;
  const std::weak_ptr<const CloudMessage> held = msg;
  if (!waiting_.Exceeded(
          index, [held] { return !held.expired(); }, msg->data.size(), warning))
    return;
  if (on_lines_ && !warning.empty())
    on_lines_({{UserLine::Level::kWarn, warning}});
  Restart();
}

void CloudPairing::Finish()
{
  std::optional<std::int64_t> newest;
  for (int index = 0; index < 2; ++index)
  {
    for (const CloudMsg& cloud : queues_[index])
      newest = std::max(newest.value_or(cloud->stamp_ns), cloud->stamp_ns);
    for (const CloudMsg& cloud : past_[index])
      newest = std::max(newest.value_or(cloud->stamp_ns), cloud->stamp_ns);
  }
  if (!newest)
    return;  // nothing waits
  const std::int64_t end_stamp = *newest > std::numeric_limits<std::int64_t>::max() - kEndMarkDistance
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : *newest + kEndMarkDistance;
  for (int index = 0; index < 2; ++index)
  {
    std::shared_ptr<CloudMessage> mark(new CloudMessage);
    mark->stamp_ns = end_stamp;
    end_marks_[index] = mark;
  }
  Queue(0, end_marks_[0]);
  Queue(1, end_marks_[1]);
}

// The policy's step for one new cloud: match while both topics have clouds to try, and give up the
// oldest cloud of a topic that holds more than the queue.
void CloudPairing::Queue(int index, const CloudMsg& msg)
{
  std::deque<CloudMsg>& queue = queues_[index];
  queue.push_back(msg);
  if (queue.size() == 1 && NonEmptyQueues() == 2)
    Match();
  if (queue.size() + past_[index].size() > queue_size_)
  {
    for (int topic = 0; topic < 2; ++topic)
      RecoverPast(topic, past_[topic].size());
    queue.pop_front();
    dropped_[index] = true;
    if (pivot_ >= 0)
    {
      candidate_.reset();
      pivot_ = -1;
      Match();
    }
  }
}

int CloudPairing::NonEmptyQueues() const
{
  return (queues_[0].empty() ? 0 : 1) + (queues_[1].empty() ? 0 : 1);
}

std::int64_t CloudPairing::FrontStamp(int index) const
{
  return queues_[index].front()->stamp_ns;
}

void CloudPairing::MoveFrontToPast(int index)
{
  past_[index].push_back(queues_[index].front());
  queues_[index].pop_front();
}

void CloudPairing::RecoverPast(int index, std::size_t count)
{
  for (; count > 0; --count)
  {
    queues_[index].push_front(past_[index].back());
    past_[index].pop_back();
  }
}

// The two fronts become the candidate; the clouds tried before it go for good.
void CloudPairing::Propose(std::int64_t start, std::int64_t end)
{
  candidate_ = Candidate{{queues_[0].front(), queues_[1].front()}, start, end};
  past_[0].clear();
  past_[1].clear();
}

void CloudPairing::Release()
{
  waiting_.Paired();
  const Candidate released = *candidate_;
  candidate_.reset();
  pivot_ = -1;
  // Every topic starts again from the cloud after its oldest one tried.
  for (int index = 0; index < 2; ++index)
  {
    RecoverPast(index, past_[index].size());
    queues_[index].pop_front();
  }
  if (released.clouds[0] != end_marks_[0] && released.clouds[1] != end_marks_[1])
    on_pair_(released.clouds[0], released.clouds[1]);
}

void CloudPairing::Match()
{
  while (NonEmptyQueues() == 2)
  {
    // The later front ends the span (the child's on a tie), the earlier one starts it (the parent's on a tie).
    const int end_index = FrontStamp(1) >= FrontStamp(0) ? 1 : 0;
    const int start_index = 1 - end_index;
    const std::int64_t end = FrontStamp(end_index);
    const std::int64_t start = FrontStamp(start_index);
    dropped_[start_index] = false;
    if (pivot_ < 0)
    {
      // A topic that just lost a cloud to the queue may have lost the match of this one too.
      if (dropped_[end_index])
      {
        queues_[start_index].pop_front();
        continue;
      }
      Propose(start, end);
      pivot_ = end_index;
      pivot_stamp_ = end;
      MoveFrontToPast(start_index);
    }
    else
    {
      if (Penalised(end - candidate_->end) < start - candidate_->start)
        Propose(start, end);
      MoveFrontToPast(start_index);
    }
    // message_filters also looks ahead when a topic runs out of clouds, for a release before the next cloud
    // comes. With two topics that never releases: the topic out of clouds is never the pivot's, and a
    // cloud of it stamped as the pivot could still come and beat the candidate.
    if (start_index == pivot_ || Penalised(end - candidate_->end) >= pivot_stamp_ - candidate_->start)
      Release();
  }
}
}  // namespace ostrel
