#include "processor.h"

#include "gemini/api_error.h"
#include "support/gemini_simulator.h"

#include <gtest/gtest.h>

#include <ostream>

#include <thread>
#include <vector>

namespace tovra::model {
namespace {

using records::CancellationEvent;
using records::RequestOptions;

// Pins the jitter and records the waits instead of spending them.
struct PinnedTiming {
  std::vector<double> waits;
  ScopedRetryTiming scope{RetryTiming{[] { return 0.5; },
                                      [this](CancellationEvent*, double seconds) {
                                        waits.push_back(seconds);
                                        return false;
                                      }}};
};

RequestOptions with_retries(std::optional<int> retries) {
  RequestOptions options;
  options.api_retries = retries;
  return options;
}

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
  EXPECT_EQ(timing.waits.size(), static_cast<size_t>(GetParam().attempts - 1));
}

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
                     throw std::runtime_error("Timeout was reached");
                   },
                   with_retries(7)),
               std::runtime_error);
  EXPECT_EQ(calls, 7);
  // 2^(n+1) + 2·0.5, capped at 30.
  EXPECT_EQ(timing.waits, (std::vector<double>{3.0, 5.0, 9.0, 17.0, 30.0, 30.0}));

  struct Bounds {
    int n;
    double low, high;
  };
  for (const Bounds b : {Bounds{0, 2, 4}, Bounds{1, 4, 6}, Bounds{2, 8, 10}, Bounds{3, 16, 18}, Bounds{4, 30, 30}}) {
    EXPECT_DOUBLE_EQ(retry_delay(b.n, 0.0), b.low) << b.n;
    EXPECT_LE(retry_delay(b.n, 0.999999), b.high) << b.n;
    EXPECT_GT(retry_delay(b.n, 0.999999), b.low == b.high ? b.low - 1 : b.high - 0.01) << b.n;
  }
}

TEST(RetryPolicy, SucceedsOnALaterAttemptAndReturnsItsResult) {
  PinnedTiming timing;
  int calls = 0;
  const std::string result = _gemini_request(
      [&] {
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
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(timing.waits.empty());
}

TEST(RetryPolicy, AStopBeforeTheCallSendsNothing) {
  RequestOptions options = with_retries(3);
  options._cancelled_event = std::make_shared<CancellationEvent>();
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
  std::jthread stopper;
  ScopedRetryTiming timing(RetryTiming{[] { return 0.0; }, [&](CancellationEvent* event, double seconds) {
                                         waits.push_back(seconds);
                                         stopper = std::jthread([event] { event->set(); });
                                         return event->wait_for(std::chrono::duration<double>(seconds));
                                       }});
  gemini::Client client = _client(options);
  try {
    _gemini_request([&] { return client.generate_image("gemini-3-pro-image", {gemini::Part::of_text("x")}, {"1:1", "1K"}); },
                    options);
    FAIL() << "the Stop must end the request";
  } catch (const RequestCancelled& cancelled) {
    EXPECT_STREQ(cancelled.what(), "Request cancelled while waiting to retry.");
    ASSERT_TRUE(cancelled.cause());
    try {
      std::rethrow_exception(cancelled.cause());
    } catch (const gemini::ApiError& cause) {
      EXPECT_EQ(cause.status(), 503);
    }
  }
  EXPECT_EQ(waits, std::vector<double>{2.0});
  EXPECT_EQ(generate_requests(), 1);
}

TEST_F(RequestAgainstSimulator, ABlankKeyFailsBeforeAnyTraffic) {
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
  EXPECT_EQ(requests[0].path.find("secret"), std::string::npos);
  EXPECT_EQ(requests[0].query.find("secret"), std::string::npos);
}

TEST_F(RequestAgainstSimulator, AKeyWithALineBreakInsideIsRefusedBeforeAnyTraffic) {
  RequestOptions options;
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
  gemini::Client client = _client(options);
  const gemini::GenerateAnswer answer = _gemini_request(
      [&] { return client.generate_image("gemini-3-pro-image", {gemini::Part::of_text("x")}, {"3:2", "1K"}); }, options);
  EXPECT_TRUE(answer.image().has_value());
  EXPECT_EQ(generate_requests(), 2);
  EXPECT_EQ(timing.waits, std::vector<double>{3.0});
}

}  // namespace
}  // namespace tovra::model
