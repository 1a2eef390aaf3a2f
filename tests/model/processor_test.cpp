/*
 * Tests the retry loop around a Gemini call: which failures are tried again, how long it waits,
 * when it gives up and how a stop ends it. Many tests pass in a lambda that counts its calls and
 * throws prepared errors, while a scoped object replaces the jitter and the wait function so that
 * waits are recorded instead of slept. Later tests send requests through a client to a local
 * simulator. Some of those share a rate gate and a cancellation event between threads and spend
 * real time, so they check bounds and order rather than exact durations.
 */
#include "processor.h"

#include "gemini/api_error.h"
#include "json/json_form.h"
#include "records/rate_gate.h"
#include "support/gemini_simulator.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace tovra::model {
namespace {

using records::CancellationEvent;
using records::RequestOptions;

// Pins the jitter and records the waits instead of spending them.
struct PinnedTiming {
  // Declared before the scope, so that it outlives the replaced wait function that appends to it.
  // That function captures `this`, so the object must stay where it was made.
  std::vector<double> waits;
  ScopedRetryTiming scope{RetryTiming{[] { return 0.5; },
                                      [this](CancellationEvent*, double seconds) {
                                        waits.push_back(seconds);
                                        // False means that no stop came during the wait; true
                                        // would make the loop end the request as cancelled.
                                        return false;
                                      }}};
};

// An absent count leaves the choice to the policy, which then makes 5 attempts.
RequestOptions with_retries(std::optional<int> retries) {
  RequestOptions options;
  options.api_retries = retries;
  return options;
}

// The number asked for and the calls it must lead to, the first call included.
struct AttemptCase {
  const char* name;
  std::optional<int> api_retries;
  int attempts;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const AttemptCase& row, std::ostream* out) { *out << row.name; }

class AttemptCountTest : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(AttemptCountTest, TransientFailuresRunExactlyTheAttemptCount) {
  PinnedTiming timing;
  int calls = 0;
  try {
    // The lambda names its return type because its body only throws; the type would otherwise be
    // deduced as void.
    _gemini_request(
        [&]() -> int {
          ++calls;
          throw gemini::ApiError(503, "503 UNAVAILABLE. Attempt " + std::to_string(calls) + ".");
        },
        with_retries(GetParam().api_retries));
    FAIL() << "the last failure must escape";
  } catch (const gemini::ApiError& error) {
    // The last attempt's own error, not a wrapper.
    EXPECT_EQ(std::string(error.what()), "503 UNAVAILABLE. Attempt " + std::to_string(calls) + ".");
    EXPECT_EQ(error.status(), 503);
  }
  EXPECT_EQ(calls, GetParam().attempts);
  // A wait lies between two attempts, so there is one fewer, and none follows the last failure.
  EXPECT_EQ(timing.waits.size(), static_cast<size_t>(GetParam().attempts - 1));
}

// Zero and negative counts are raised to one, so the call still runs once. Three means three calls
// in total, not three repeats after the first.
INSTANTIATE_TEST_SUITE_P(Table, AttemptCountTest,
                         ::testing::Values(AttemptCase{"zero", 0, 1}, AttemptCase{"negative", -4, 1},
                                           AttemptCase{"three", 3, 3}, AttemptCase{"absent", std::nullopt, 5}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RetryPolicy, WaitsGrowWithJitterAndStopAtTheCap) {
  PinnedTiming timing;
  int calls = 0;
  EXPECT_THROW(_gemini_request(
                   [&]() -> int {
                     ++calls;
                     // A plain runtime_error is enough here, because the policy reads the text and
                     // not the type to see that a failure is transient.
                     throw std::runtime_error("Timeout was reached");
                   },
                   with_retries(7)),
               std::runtime_error);
  EXPECT_EQ(calls, 7);
  // 2^(n+1) + 2·0.5, capped at 30.
  EXPECT_EQ(timing.waits, (std::vector<double>{3.0, 5.0, 9.0, 17.0, 30.0, 30.0}));

  // The range of the delay after failure n, as the jitter runs from 0 to just below 1.
  struct Bounds {
    int n;
    double low, high;
  };
  for (const Bounds b : {Bounds{0, 2, 4}, Bounds{1, 4, 6}, Bounds{2, 8, 10}, Bounds{3, 16, 18}, Bounds{4, 30, 30}}) {
    EXPECT_DOUBLE_EQ(retry_delay(b.n, 0.0), b.low) << b.n;
    EXPECT_LE(retry_delay(b.n, 0.999999), b.high) << b.n;
    // Shows that the jitter spans the whole range: for n = 0 the delay is 2 + 2 x 0.999999 =
    // 3.999998, above 4 - 0.01. At the cap both bounds are 30 and jitter adds nothing, so the
    // check is loosened to 29.
    EXPECT_GT(retry_delay(b.n, 0.999999), b.low == b.high ? b.low - 1 : b.high - 0.01) << b.n;
  }
}

TEST(RetryPolicy, SucceedsOnALaterAttemptAndReturnsItsResult) {
  PinnedTiming timing;
  int calls = 0;
  const std::string result = _gemini_request(
      [&] {
        // The increment comes before the comparison, so calls 1 and 2 throw and call 3 returns.
        if (++calls < 3) throw std::runtime_error("429 RESOURCE_EXHAUSTED. Rate limit.");
        return std::string("answer");
      },
      with_retries(3));
  EXPECT_EQ(result, "answer");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(timing.waits, (std::vector<double>{3.0, 5.0}));
}

struct TransientCase {
  const char* text;
  bool transient;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const TransientCase& row, std::ostream* out) { *out << row.text; }

class TransientTest : public ::testing::TestWithParam<TransientCase> {};

TEST_P(TransientTest, TokensArePlainSubstringsOfTheLowerCasedText) {
  EXPECT_EQ(is_transient(GetParam().text), GetParam().transient) << GetParam().text;
}

// The mixed case of "Operation TIMED OUT" and "Rate Limit hit" shows the lower-casing at work.
// "Couldn't connect to server." holds none of the tokens, so a refused connection is not tried
// again. No name function is given, so the rows are numbered and PrintTo supplies the text.
INSTANTIATE_TEST_SUITE_P(
    Table, TransientTest,
    ::testing::Values(TransientCase{"503 UNAVAILABLE. The model is overloaded.", true},
                      TransientCase{"You exceeded your quota of 5000 requests per day.", true},
                      TransientCase{"400 INVALID_ARGUMENT. Request contains an invalid argument.", false},
                      TransientCase{"Timeout was reached.", true},
                      TransientCase{"Operation TIMED OUT", true},
                      TransientCase{"504 DEADLINE_EXCEEDED.", true},
                      TransientCase{"Rate Limit hit", true},
                      TransientCase{"403 PERMISSION_DENIED. API key not valid.", false},
                      TransientCase{"Couldn't connect to server.", false}));

TEST(RetryPolicy, NonTransientFailureEscapesAfterOneAttempt) {
  PinnedTiming timing;
  int calls = 0;
  EXPECT_THROW(_gemini_request(
                   [&]() -> int {
                     ++calls;
                     throw gemini::ApiError(400, "400 INVALID_ARGUMENT. Request contains an invalid argument.");
                   },
                   with_retries(5)),
               gemini::ApiError);
  // Four attempts were still allowed, but a failure without a transient token ends the loop
  // whatever is left.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(timing.waits.empty());
}

TEST(RetryPolicy, AStopBeforeTheCallSendsNothing) {
  RequestOptions options = with_retries(3);
  options._cancelled_event = std::make_shared<CancellationEvent>();
  // Set before the request starts, so the loop has to look at the event ahead of its first call
  // too, even though the message speaks of a retry.
  options._cancelled_event->set();
  int calls = 0;
  try {
    _gemini_request([&] { return ++calls; }, options);
    FAIL();
  } catch (const RequestCancelled& cancelled) {
    EXPECT_STREQ(cancelled.what(), "Request cancelled before retry.");
  }
  EXPECT_EQ(calls, 0);
}

// A 429 body as the service words it, with the detail list given.
std::string quota_body(const std::string& message, const json::Json& details) {
  json::Json error = {{"code", 429}, {"message", message}, {"status", "RESOURCE_EXHAUSTED"}};
  // Null leaves the key out altogether, which gives an answer without a detail list rather than
  // one with an empty entry.
  if (!details.is_null()) error["details"] = details;
  return json::Json{{"error", error}}.dump();
}

// The Help entry stands first, so the delay has to be found by its @type; reading just the first
// detail would miss it.
json::Json retry_info(const std::string& delay) {
  return json::Json::array({{{"@type", "type.googleapis.com/google.rpc.Help"}, {"links", json::Json::array()}},
                            {{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", delay}}});
}

// The seconds count only when the kind is not policy_wait; the 0 in those rows is a filler. The
// sentence is filled only for give_up.
struct DecisionCase {
  const char* name;
  std::string body;
  RetryDecision::Kind kind;
  double seconds;
  std::string sentence;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const DecisionCase& row, std::ostream* out) { *out << row.name; }

class RetryDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(RetryDecisionTest, TheServicesDelayDecidesTheWait) {
  const DecisionCase& row = GetParam();
  const gemini::ApiError error = gemini::ApiError::from_answer(429, "Too Many Requests", row.body);
  const RetryDecision decision = retry_decision(error);
  EXPECT_EQ(decision.kind, row.kind);
  if (row.kind != RetryDecision::Kind::policy_wait) {
    EXPECT_DOUBLE_EQ(decision.seconds, row.seconds);
  }
  EXPECT_EQ(decision.sentence, row.sentence);
  // The delay is read, never added to the service's words.
  EXPECT_EQ(std::string(error.what()).rfind("429 RESOURCE_EXHAUSTED. ", 0), 0u) << error.what();
  EXPECT_EQ(std::string(error.what()).find("minutes"), std::string::npos);
}

using Kind = RetryDecision::Kind;
// Names no delay itself, so a row can append one or leave it out.
const std::string QUOTA = "You exceeded your current quota.";

// When both sources name a delay, RetryInfo wins: 41 s, not the message's 41.2. Compound forms are
// added up: 1m5.5s is 60 + 5.5 = 65.5, and 5h32m10s is 18000 + 1920 + 10 = 19930. Exactly 120 s is
// still waited out, anything longer gives up. In the sentence 121 s (2.02 minutes) becomes 2
// minutes, and 19930 s (5.54 hours) becomes 6 hours. Text that is no duration, such as "soon",
// falls back to the policy's wait.
INSTANTIATE_TEST_SUITE_P(
    Table, RetryDecisionTest,
    ::testing::Values(
        DecisionCase{"retry_info", quota_body(QUOTA + " Please retry in 41.2s.", retry_info("41s")), Kind::server_wait,
                     41.0, ""},
        DecisionCase{"retry_info_fraction", quota_body(QUOTA, retry_info("0.5s")), Kind::server_wait, 0.5, ""},
        DecisionCase{"message_only", quota_body(QUOTA + " Please retry in 12s.", nullptr), Kind::server_wait, 12.0, ""},
        DecisionCase{"message_in_go_form", quota_body(QUOTA + " Please retry in 1m5.5s.", nullptr), Kind::server_wait,
                     65.5, ""},
        DecisionCase{"message_in_milliseconds", quota_body("Please retry in 520ms.", nullptr), Kind::server_wait, 0.52,
                     ""},
        DecisionCase{"none", quota_body(QUOTA, nullptr), Kind::policy_wait, 0, ""},
        DecisionCase{"not_a_duration", quota_body("Please retry in a moment.", retry_info("soon")), Kind::policy_wait,
                     0, ""},
        DecisionCase{"at_the_limit", quota_body(QUOTA, retry_info("120s")), Kind::server_wait, 120.0, ""},
        DecisionCase{"just_above", quota_body(QUOTA, retry_info("121s")), Kind::give_up, 121.0,
                     "The Gemini quota is used up; the service asks to wait about 2 minutes."},
        DecisionCase{"one_hour", quota_body(QUOTA, retry_info("3600s")), Kind::give_up, 3600.0,
                     "The Gemini quota is used up; the service asks to wait about 60 minutes."},
        DecisionCase{"daily", quota_body(QUOTA + " Please retry in 5h32m10s.", nullptr), Kind::give_up, 19930.0,
                     "The Gemini quota is used up; the service asks to wait about 6 hours."}),
    [](const auto& row) { return std::string(row.param.name); });

// The first text contains a readable delay, but it did not come from the service. The second is an
// ApiError built without an answer body, so it has no delay to read.
TEST(RetryDecision, OnlyTheServicesAnswerCarriesADelay) {
  EXPECT_EQ(retry_decision(std::runtime_error("proxy: retry in 5s")).kind, Kind::policy_wait);
  EXPECT_EQ(retry_decision(gemini::ApiError(429, "429 RESOURCE_EXHAUSTED.")).kind, Kind::policy_wait);
}

// A clock that only the pinned waits move: long delays cost no wall time.
struct FakeClock {
  records::RateGate::Clock::time_point now{};
  std::vector<double> waits;
  ScopedRetryTiming scope{RetryTiming{[] { return 0.5; }, [this](CancellationEvent*, double seconds) {
                                        waits.push_back(seconds);
                                        // The clock may count in whole ticks, and chrono converts
                                        // floating-point seconds to those only through an explicit
                                        // cast.
                                        now += std::chrono::duration_cast<records::RateGate::Clock::duration>(
                                            std::chrono::duration<double>(seconds));
                                        return false;
                                      }}};
  // The gate reads the time through `this`, so it must not be used once this FakeClock is gone.
  // Without the shared clock, the gate would still be holding in real time after a wait that was
  // only recorded.
  std::shared_ptr<records::RateGate> gate() {
    return std::make_shared<records::RateGate>([this] { return now; });
  }
};

TEST(RetryPolicy, TheServicesDelayReplacesThePolicysWaitAndHoldsTheGate) {
  FakeClock clock;
  RequestOptions options = with_retries(3);
  options._rate_gate = clock.gate();
  int calls = 0;
  const int result = _gemini_request(
      [&] {
        ++calls;
        if (calls == 1)
          throw gemini::ApiError::from_answer(429, "", quota_body(QUOTA, retry_info("41s")));
        if (calls == 2) throw gemini::ApiError(503, "503 UNAVAILABLE. The model is overloaded.");
        return calls;
      },
      options);
  EXPECT_EQ(result, 3);
  // The service's 41 s, then the policy's own wait after the second failure:
  // the attempt count is unchanged.
  EXPECT_EQ(clock.waits, (std::vector<double>{41.0, 5.0}));

  // Without a gate the same delay is waited out on its own.
  FakeClock alone;
  // The newer scope has taken over the timing, so the waits of this run land in `alone` and not in
  // `clock`.
  calls = 0;
  (void)_gemini_request(
      [&] {
        if (++calls == 1) throw gemini::ApiError::from_answer(429, "", quota_body("Please retry in 0.5s.", nullptr));
        return calls;
      },
      with_retries(3));
  EXPECT_EQ(alone.waits, std::vector<double>{0.5});
}

TEST(RetryPolicy, ADelayTooLongToWaitOutFailsAtOnceWithOneSentence) {
  FakeClock clock;
  RequestOptions options = with_retries(3);
  options._rate_gate = clock.gate();
  int calls = 0;
  try {
    _gemini_request(
        [&]() -> int {
          ++calls;
          // 86400 / 3600 = 24 hours, far above the 120 s that the loop is willing to wait.
          throw gemini::ApiError::from_answer(429, "", quota_body(QUOTA, retry_info("86400s")));
        },
        options);
    FAIL() << "a daily quota must not be waited out";
  } catch (const QuotaExhausted& exhausted) {
    EXPECT_STREQ(exhausted.what(), "The Gemini quota is used up; the service asks to wait about 24 hours.");
  }
  // Two attempts were left, and neither was used.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(clock.waits.empty());
  // The other requests of the batch are not held for a day either.
  EXPECT_EQ(options._rate_gate->remaining_seconds(), 0.0);
}

// Points the base URL variable at the simulator, so that clients made by _client() reach it
// without being given an address. The simulator has to be declared first, since the override needs
// its URL.
class RequestAgainstSimulator : public ::testing::Test {
protected:
  test::GeminiSimulator simulator;
  test::ScopedBaseUrl base{simulator.base_url()};

  int generate_requests() const { return static_cast<int>(simulator.generate_requests().size()); }
};

TEST_F(RequestAgainstSimulator, AStopDuringTheWaitEndsItAtOnceAndSendsNoSecondRequest) {
  simulator.queue(test::SimulatedAnswer::error(503, "UNAVAILABLE", "The model is overloaded. Please try again later."));
  simulator.queue(test::SimulatedAnswer::image({64, 64}));
  RequestOptions options = with_retries(3);
  options.api_key = "test-key";
  options._cancelled_event = std::make_shared<CancellationEvent>();

  // The real wait on the event, with a Stop pressed from another thread as
  // soon as the wait begins.
  std::vector<double> waits;
  // Joined when the test ends. The options are declared earlier and so outlive it, which keeps the
  // event alive while the thread sets it.
  std::jthread stopper;
  ScopedRetryTiming timing(RetryTiming{[] { return 0.0; }, [&](CancellationEvent* event, double seconds) {
                                         waits.push_back(seconds);
                                         stopper = std::jthread([event] { event->set(); });
                                         // Returns true as soon as the event is set, well before
                                         // the time is up, and the loop turns that into
                                         // RequestCancelled.
                                         return event->wait_for(std::chrono::duration<double>(seconds));
                                       }});
  gemini::Client client = _client(options);
  try {
    _gemini_request([&] { return client.generate_image("gemini-3-pro-image", {gemini::Part::of_text("x")}, {"1:1", "1K"}); },
                    options);
    FAIL() << "the Stop must end the request";
  } catch (const RequestCancelled& cancelled) {
    EXPECT_STREQ(cancelled.what(), "Request cancelled while waiting to retry.");
    // The cancellation carries the failure that led to the wait, so a caller can still learn that
    // it was a 503.
    ASSERT_TRUE(cancelled.cause());
    try {
      std::rethrow_exception(cancelled.cause());
    } catch (const gemini::ApiError& cause) {
      EXPECT_EQ(cause.status(), 503);
    }
  }
  // The jitter is pinned to 0 here, which leaves 2^1 = 2 s.
  EXPECT_EQ(waits, std::vector<double>{2.0});
  // The queued image stays unused: no attempt follows the stop.
  EXPECT_EQ(generate_requests(), 1);
}

TEST_F(RequestAgainstSimulator, ABlankKeyFailsBeforeAnyTraffic) {
  // A missing key and one made only of blanks must fail alike, and already in _client(), before
  // there is a client to send anything.
  for (const std::optional<std::string>& key : {std::optional<std::string>{}, std::optional<std::string>{"   \t "}}) {
    RequestOptions options;
    options.api_key = key;
    try {
      (void)_client(options);
      FAIL();
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(), "Gemini API key is missing.");
    }
  }
  EXPECT_TRUE(simulator.requests().empty());
}

TEST_F(RequestAgainstSimulator, TheKeyIsTrimmedAndSentOnlyInItsHeader) {
  RequestOptions options;
  options.api_key = "  secret-key-123 \n";
  gemini::Client client = _client(options);
  (void)client.generate_json("gemini-3.8-flash", {gemini::Part::of_text("hello")}, std::nullopt);
  const auto requests = simulator.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-goog-api-key"), "secret-key-123");
  // Looks for just a piece of the key, so a URL that holds only part of it would fail as well.
  EXPECT_EQ(requests[0].path.find("secret"), std::string::npos);
  EXPECT_EQ(requests[0].query.find("secret"), std::string::npos);
}

TEST_F(RequestAgainstSimulator, AKeyWithALineBreakInsideIsRefusedBeforeAnyTraffic) {
  RequestOptions options;
  // Trimming works on the ends only, so this break would survive it. Written into a header as it
  // stands, CR LF would end that header and begin another.
  options.api_key = "abc\r\nX-Injected: 1";
  EXPECT_THROW((void)_client(options), Error);
  EXPECT_TRUE(simulator.requests().empty());
}

TEST_F(RequestAgainstSimulator, A503ThenAnImageSucceedsOnTheSecondAttempt) {
  PinnedTiming timing;
  simulator.queue(test::SimulatedAnswer::error(503, "UNAVAILABLE", "The model is overloaded. Please try again later."));
  simulator.queue(test::SimulatedAnswer::image({96, 64}));
  RequestOptions options = with_retries(3);
  options.api_key = "test-key";
  // One client serves both attempts; the loop repeats just the lambda, so a failed call must leave
  // the client usable.
  gemini::Client client = _client(options);
  const gemini::GenerateAnswer answer = _gemini_request(
      [&] { return client.generate_image("gemini-3-pro-image", {gemini::Part::of_text("x")}, {"3:2", "1K"}); }, options);
  EXPECT_TRUE(answer.image().has_value());
  EXPECT_EQ(generate_requests(), 2);
  EXPECT_EQ(timing.waits, std::vector<double>{3.0});
}

using SteadyClock = std::chrono::steady_clock;

// One image request of its own client, noting when each attempt went out.
struct TimedRequester {
  // A copy, but the event and the gate in it are shared pointers, so requesters made from the same
  // options are stopped together and held by the same gate.
  RequestOptions options;
  std::vector<SteadyClock::time_point> sent;

  gemini::GenerateAnswer run() {
    gemini::Client client = _client(options);
    return _gemini_request(
        [&] {
          // Noted inside the lambda, which runs once per attempt and after any wait at the gate,
          // so a request that is still held has no entry.
          sent.push_back(SteadyClock::now());
          return client.generate_image("gemini-3-pro-image", {gemini::Part::of_text("x")}, {"1:1", "1K"});
        },
        options);
  }
};

// Each call makes a new event and a new gate. Requests share them only when they copy the same
// result, not when each calls this function.
RequestOptions shared_options() {
  RequestOptions options = with_retries(3);
  options.api_key = "test-key";
  options._cancelled_event = std::make_shared<CancellationEvent>();
  options._rate_gate = std::make_shared<records::RateGate>();
  return options;
}

// True once a request's 429 holds the gate (false after half a minute
// without).
bool held_soon(const records::RateGate& gate) {
  // The limit keeps a test from hanging when no 429 ever reaches the gate.
  const SteadyClock::time_point give_up = SteadyClock::now() + std::chrono::seconds(30);
  while (gate.remaining_seconds() == 0 && SteadyClock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return gate.remaining_seconds() > 0;
}

TEST_F(RequestAgainstSimulator, TwoRequestsSharingAGateBothWaitOutTheServicesDelay) {
  // Three answers for three requests: the 429 for the first one's opening attempt, then one image
  // for each. The images are alike because either thread may be the first to come back.
  simulator.queue(test::SimulatedAnswer::quota_exhausted("1s"));
  simulator.queue(test::SimulatedAnswer::image({64, 64}));
  simulator.queue(test::SimulatedAnswer::image({64, 64}));
  const RequestOptions options = shared_options();
  TimedRequester first{options, {}};
  TimedRequester second{options, {}};

  std::optional<gemini::GenerateAnswer> first_answer;
  std::jthread first_thread([&] { first_answer = first.run(); });
  // The second request starts once the first one's 429 holds the gate.
  ASSERT_TRUE(held_soon(*options._rate_gate));
  std::optional<gemini::GenerateAnswer> second_answer;
  std::jthread second_thread([&] { second_answer = second.run(); });
  // Both threads are joined before the answers and times they write are read here.
  first_thread.join();
  second_thread.join();

  ASSERT_TRUE(first_answer && first_answer->image());
  ASSERT_TRUE(second_answer && second_answer->image());
  ASSERT_EQ(first.sent.size(), 2u);
  // A single attempt shows that the second request waited before sending, instead of going out and
  // collecting a 429 of its own.
  ASSERT_EQ(second.sent.size(), 1u);
  // The 429 came after the first attempt went out; nothing went out again
  // until its delay had passed.
  EXPECT_GE(first.sent[1] - first.sent[0], std::chrono::seconds(1));
  EXPECT_GE(second.sent[0] - first.sent[0], std::chrono::seconds(1));
  EXPECT_EQ(generate_requests(), 3);
}

TEST_F(RequestAgainstSimulator, AOneHourDelayFailsAtOnceWithTheSentence) {
  // Records any wait, so the empty list at the end shows that none was begun before giving up.
  PinnedTiming timing;
  simulator.queue(test::SimulatedAnswer::quota_exhausted("3600s"));
  TimedRequester request{shared_options(), {}};
  try {
    (void)request.run();
    FAIL() << "the request must give up";
  } catch (const QuotaExhausted& exhausted) {
    EXPECT_STREQ(exhausted.what(), "The Gemini quota is used up; the service asks to wait about 60 minutes.");
  }
  EXPECT_EQ(generate_requests(), 1);
  EXPECT_TRUE(timing.waits.empty());
}

TEST_F(RequestAgainstSimulator, AStopEndsEveryServerAskedWaitAtOnce) {
  simulator.queue(test::SimulatedAnswer::quota_exhausted("60s"));
  const RequestOptions options = shared_options();
  // One request waits out its own 429, the other waits at the gate before
  // its first attempt.
  TimedRequester told{options, {}};
  TimedRequester held{options, {}};
  std::string told_error, held_error;
  // The exception is caught inside the thread, since one that leaves a thread's function ends the
  // whole process.
  std::jthread told_thread([&] {
    try {
      (void)told.run();
    } catch (const RequestCancelled& cancelled) {
      told_error = cancelled.what();
    }
  });
  // The second thread must find the gate already held; started earlier, it could send its request
  // first and take the 429 itself.
  ASSERT_TRUE(held_soon(*options._rate_gate));
  std::jthread held_thread([&] {
    try {
      (void)held.run();
    } catch (const RequestCancelled& cancelled) {
      held_error = cancelled.what();
    }
  });
  // Gives the second request time to arrive at the gate, so that the stop meets both of them
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const SteadyClock::time_point stop = SteadyClock::now();
  // Setting this one event wakes both waits, because the copied options point to it as well.
  options._cancelled_event->set();
  told_thread.join();
  held_thread.join();

  // Far sooner than the 60 s asked for.
  EXPECT_LT(SteadyClock::now() - stop, std::chrono::seconds(20));
  // The texts tell the two waits apart: the first request was stopped after a failed attempt, the
  // other before it had made any.
  EXPECT_EQ(told_error, "Request cancelled while waiting to retry.");
  EXPECT_EQ(held_error, "Request cancelled before retry.");
  EXPECT_TRUE(held.sent.empty());
  EXPECT_EQ(generate_requests(), 1);
}

}  // namespace
}  // namespace tovra::model
