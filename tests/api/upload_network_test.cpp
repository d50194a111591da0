// The back-end client through the real curl session against an HTTP server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "api/api.h"
#include "api/profile_request.h"
#include "kestrova/version.h"
#include "storage/delivery_store.h"
#include "support/test_support.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using testing::utc;

constexpr auto kPatience = 20s;
// Long enough that nothing here is ever slower; the time-out test uses its own.
constexpr auto kClientTimeout = 10s;
constexpr auto kShortClientTimeout = 300ms;
// How long a bug gets to show itself where the test checks that something does not happen.
constexpr auto kQuietPeriod = 200ms;

// Polls `predicate` until it holds or `limit` has passed.
template <class Predicate>
bool within(std::chrono::milliseconds limit, Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
template <class Predicate>
bool eventually(Predicate predicate) {
  return within(kPatience, predicate);
}
template <class Predicate>
bool staysTrue(Predicate predicate) {
  return !within(kQuietPeriod, [&] { return !predicate(); });
}

// What the server does with one request.
struct Reply {
  enum class Mode { respond, hold, drop };
  int status = 200;
  Mode mode = Mode::respond;
};

struct Received {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

// A small back end: the profile and ingest routes, each answering from a script (default 200).
// "hold" answers once the test releases it (or stops the server); "drop" closes the connection
// in the middle of the response.
class TestBackEnd {
 public:
  TestBackEnd() {
    server_.Get(R"(/api/v1\.3/profile/([^/]+)/)",
                [this](const httplib::Request& request, httplib::Response& response) {
                  serve(profileScript_, request, response);
                });
    for (const char* path : {"/api/v1.3/ingest/bulk/", "/api/v1.3/ingest/"}) {
      server_.Post(path, [this](const httplib::Request& request, httplib::Response& response) {
        serve(ingestScript_, request, response);
      });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TestBackEnd() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }

  void scriptProfile(Reply reply) {
    std::lock_guard lock(mutex_);
    profileScript_.push_back(reply);
  }
  void scriptIngest(Reply reply) {
    std::lock_guard lock(mutex_);
    ingestScript_.push_back(reply);
  }
  // Lets every held request answer.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t count(std::string_view pathPrefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(received_.begin(), received_.end(),
                      [&](const Received& r) { return r.path.starts_with(pathPrefix); }));
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  void serve(std::deque<Reply>& script, const httplib::Request& request,
             httplib::Response& response) {
    Reply reply;
    {
      std::unique_lock lock(mutex_);
      received_.push_back(Received{request.method, request.path, request.headers, request.body});
      if (!script.empty()) {
        reply = script.front();
        script.pop_front();
      }
      if (reply.mode == Reply::Mode::hold) {
        ++held_;
        changed_.wait_for(lock, kPatience, [&] { return released_ || stopping_; });
      }
    }
    response.status = reply.status;
    if (reply.mode == Reply::Mode::drop) {
      response.set_content_provider(
          100, "application/json",
          [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    response.set_content("{}", "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;  // owns everything below
  std::condition_variable changed_;
  std::deque<Reply> profileScript_;
  std::deque<Reply> ingestScript_;
  std::vector<Received> received_;
  std::size_t held_ = 0;
  bool released_ = false;
  bool stopping_ = false;
};

// The real secure store, with lookups that fail with `lookupStatus` while it is set.
class FlakySecureStore : public SecureStore {
 public:
  explicit FlakySecureStore(std::shared_ptr<SecureStore> store) : store_(std::move(store)) {}
  OSStatus copyMatching(std::string_view service, std::string_view account,
                        SecureItem& result) const override {
    if (const OSStatus status = lookupStatus.load(); status != errSecSuccess) {
      return status;
    }
    return store_->copyMatching(service, account, result);
  }
  OSStatus add(const SecureItem& item) override { return store_->add(item); }
  OSStatus update(std::string_view service, std::string_view account, const Bytes& data) override {
    return store_->update(service, account, data);
  }
  OSStatus remove(std::string_view service, std::string_view account) override {
    return store_->remove(service, account);
  }

  std::atomic<OSStatus> lookupStatus{errSecSuccess};

 private:
  const std::shared_ptr<SecureStore> store_;
};

struct ProfileOutcome {
  bool success = false;
  std::optional<KestrovaHealthKitError> error;
};

class UploadNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_ = testing::makeTestPlatform(dir_.path());
    log_ = testing::CapturedLog::install();
    tokens_ = std::make_unique<TokenStore>(test_.platform->secureStore,
                                           test_.platform->applicationIdentifier);
    tokens_->saveToken(kToken, "p1");
    api_ = makeApi(kClientTimeout);
  }
  void TearDown() override {
    server_.release();
    if (api_ && api_->session()) {
      api_->session()->invalidateAndCancel();
    }
    api_.reset();
    log_->uninstall();
    installPlatform(nullptr);
  }

  std::unique_ptr<API> makeApi(std::chrono::milliseconds timeout) {
    return std::make_unique<API>(
        *URLComponents::parse(server_.baseURL()), *test_.platform,
        [this, timeout](URLSessionConfiguration configuration) {
          configurations_.push_back(configuration);
          configuration.timeoutIntervalForRequest = timeout;
          return makeURLSession(configuration);
        },
        // Shared: an answer that arrives after the test still finds them.
        [events = events_](const DeliveryEvent& event) {
          std::lock_guard lock(events->mutex);
          events->heard.push_back(event);
        });
  }

  std::vector<DeliveryEvent> events() const {
    std::lock_guard lock(events_->mutex);
    return events_->heard;
  }
  // Uploads the file and returns the event of its answer.
  DeliveryEvent uploadAndWait(const FileNameComponents& file, bool bulk) {
    const auto before = events().size();
    api_->upload(file, bulk);
    EXPECT_TRUE(eventually([&] { return events().size() > before; }));
    return events().back();
  }

  FileNameComponents putFile(std::string sampleId, bool bulk, std::string_view contents = "[{}]",
                             std::string profileId = "p1") {
    FileNameComponents name{std::move(sampleId), std::move(profileId), utc(2024, 3, 1, 8)};
    const auto url = api_->fileServer().fileURL(name, bulk);
    EXPECT_TRUE(url);
    EXPECT_FALSE(test_.platform->files->createFileAtomically(*url, toBytes(contents)));
    return name;
  }
  bool exists(const FileNameComponents& name, bool bulk) const {
    const auto url = api_->fileServer().fileURL(name, bulk);
    return url && test_.platform->files->readFile(*url).ok();
  }
  bool logged(std::string_view text) const { return log_->contains(text); }
  std::string uploaded(const FileNameComponents& name) const {
    return "File " + name.fileName() + " has been uploaded successfully";
  }
  std::string notUploaded(const FileNameComponents& name) const {
    return "File " + name.fileName() + " has NOT been uploaded successfully";
  }

  std::future<ProfileOutcome> validate(const std::string& profileId) {
    auto done = std::make_shared<std::promise<ProfileOutcome>>();
    requestProfile(api_.get(), profileId,
                   [done](bool success, std::optional<KestrovaHealthKitError> error) {
                     done->set_value(ProfileOutcome{success, std::move(error)});
                   });
    return done->get_future();
  }

  static constexpr std::string_view kToken = "eyJhbGciOiJIUzI1NiJ9.eyJpZCI6InAxIn0.c2lnbmF0dXJl";

  TestBackEnd server_;
  testing::TempDir dir_;
  testing::TestPlatform test_;
  std::shared_ptr<testing::CapturedLog> log_;
  std::unique_ptr<TokenStore> tokens_;
  std::vector<URLSessionConfiguration> configurations_;
  std::unique_ptr<API> api_;
  struct Events {
    std::mutex mutex;  // owns heard
    std::vector<DeliveryEvent> heard;
  };
  const std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(UploadNetworkTest, ApiHasOneSessionWithOneConnectionPerHostAndTwoQueues) {
  ASSERT_EQ(configurations_.size(), 1u);
  EXPECT_EQ(configurations_[0].httpMaximumConnectionsPerHost, 1);
  EXPECT_EQ(api_->tokenQueue()->name(), "com.kestrova.queue.token");
  EXPECT_EQ(api_->tokenQueue()->qualityOfService(), QualityOfService::userInteractive);
  EXPECT_EQ(api_->apiQueue()->name(), "com.kestrova.queue.api");
  EXPECT_EQ(api_->apiQueue()->qualityOfService(), QualityOfService::background);
}

TEST_F(UploadNetworkTest, AcceptedUploadSendsTheFileWithItsHeadersAndDeletesIt) {
  const auto file = putFile("steps", true, R"([{"header":{"id":"a"}}])");
  api_->upload(file, true);
  ASSERT_TRUE(eventually([&] { return logged(uploaded(file)); }));
  // Logged first, deleted next.
  EXPECT_TRUE(eventually([&] { return !exists(file, true); }));

  const auto received = server_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, "/api/v1.3/ingest/bulk/");
  EXPECT_EQ(received[0].body, R"([{"header":{"id":"a"}}])");
  const auto header = [&](const char* name) {
    return received[0].headers.count(name) == 1 ? received[0].headers.find(name)->second : "";
  };
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(header("Source"), "Apple");
  EXPECT_EQ(header("Version"), KESTROVA_VERSION_STRING);
}

TEST_F(UploadNetworkTest, OnlyStatus200DeletesTheFile) {
  struct Case {
    int status;
    bool deleted;
  };
  const std::vector<Case> cases = {{200, true},  {201, false}, {202, false},
                                   {500, false}, {503, false}, {403, false}};
  for (const auto& c : cases) {
    server_.scriptIngest(Reply{c.status});
    const auto file = putFile("status-" + std::to_string(c.status), false);
    api_->upload(file, false);
    const auto expected = c.deleted ? uploaded(file) : notUploaded(file);
    ASSERT_TRUE(eventually([&] { return logged(expected); })) << c.status;
    EXPECT_TRUE(eventually([&] { return exists(file, false) == !c.deleted; })) << c.status;
  }
  EXPECT_EQ(server_.count("/api/v1.3/ingest/"), cases.size());
}

TEST_F(UploadNetworkTest, ForbiddenKeepsTheFileAndLogsTheHeadersWithTheTokenRedacted) {
  server_.scriptIngest(Reply{403});
  const auto file = putFile("forbidden", true);
  api_->upload(file, true);
  ASSERT_TRUE(eventually([&] { return logged(notUploaded(file)); }));
  EXPECT_TRUE(exists(file, true));
  const auto lines = log_->matching("Unauthorized access, invalid token - ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::info);
  EXPECT_EQ(lines[0].message,
            "Unauthorized access, invalid token - [\"Content-Type\": \"application/json\", "
            "\"Authorization\": \"Bearer <redacted>\", \"Source\": \"Apple\", \"Version\": \"" +
                std::string(KESTROVA_VERSION_STRING) + "\"]");
  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.message.find("eyJpZCI6InAxIn0"), std::string::npos) << line.message;
  }
}

TEST_F(UploadNetworkTest, FilesThatCannotBeSentAreDeletedWithoutAnyRequest) {
  const auto orphan = putFile("orphan", true, "[{}]", "gone");
  api_->upload(orphan, true);
  ASSERT_TRUE(eventually(
      [&] { return logged("No token found anymore for profile gone, going to delete file"); }));
  EXPECT_TRUE(eventually([&] { return !exists(orphan, true); }));

  // The store drops a file that is not JSON when reading it; the upload reports it unreadable.
  const auto broken = putFile("broken", false, "{not json");
  api_->upload(broken, false);
  ASSERT_TRUE(eventually([&] { return logged("Error executing upload request: "); }));
  EXPECT_TRUE(logged(std::to_string(static_cast<int>(URLErrorCode::cannotOpenFile))));
  EXPECT_FALSE(exists(broken, false));
  EXPECT_TRUE(server_.received().empty());
}

TEST_F(UploadNetworkTest, SecureStoreFailureKeepsTheFileForTheNextSweep) {
  auto platform = std::make_shared<Platform>(*test_.platform);
  auto keychain = std::make_shared<FlakySecureStore>(test_.platform->secureStore);
  platform->secureStore = keychain;
  api_->session()->invalidateAndCancel();
  api_ = std::make_unique<API>(*URLComponents::parse(server_.baseURL()), *platform);

  // A busy or broken keychain is not a profile without a token: nothing is sent or deleted.
  for (const OSStatus status : {errSecInteractionNotAllowed, errSecIO, errSecDecode}) {
    log_->clear();
    keychain->lookupStatus = status;
    const auto file = putFile("keychain" + std::to_string(status), true);
    api_->upload(file, true);
    ASSERT_TRUE(eventually([&] { return logged("Error executing upload request: "); })) << status;
    EXPECT_TRUE(logged("Error keychain token lookup for User+p1 with error: ")) << status;
    EXPECT_FALSE(logged("going to delete file")) << status;
    EXPECT_TRUE(exists(file, true)) << status;
  }
  EXPECT_TRUE(server_.received().empty());

  // Once the keychain answers, the next sweep sends them all.
  keychain->lookupStatus = errSecSuccess;
  api_->uploadPending();
  ASSERT_TRUE(eventually([&] { return server_.count("/api/v1.3/ingest/bulk/") == 3; }));
  EXPECT_TRUE(eventually([&] { return api_->fileServer().list(true).empty(); }));
}

TEST_F(UploadNetworkTest, SweepSendsSingleFilesFirstAndEmptyDirectoriesNothing) {
  api_->uploadPending();
  EXPECT_EQ(api_->apiQueue()->operationCount(), 0u);
  EXPECT_TRUE(staysTrue([&] { return server_.received().empty(); }));

  const auto bulk = putFile("bulk", true);
  const auto single = putFile("single", false);
  api_->uploadPending();
  ASSERT_TRUE(eventually([&] { return logged(uploaded(bulk)) && logged(uploaded(single)); }));
  const auto received = server_.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/api/v1.3/ingest/");
  EXPECT_EQ(received[1].path, "/api/v1.3/ingest/bulk/");
  EXPECT_TRUE(eventually([&] { return !exists(bulk, true) && !exists(single, false); }));
}

TEST_F(UploadNetworkTest, SecondUploadStartsBeforeTheFirstIsAnswered) {
  server_.scriptIngest(Reply{200, Reply::Mode::hold});
  const auto first = putFile("first", true);
  const auto second = putFile("second", true);
  api_->upload(first, true);
  api_->upload(second, true);
  ASSERT_TRUE(eventually([&] { return server_.held() == 1; }));
  // Both operations have finished, so both tasks have started, while the first response is
  // still outstanding.
  ASSERT_TRUE(eventually([&] { return api_->apiQueue()->operationCount() == 0; }));
  EXPECT_FALSE(logged(uploaded(first)));
  server_.release();
  ASSERT_TRUE(eventually([&] { return logged(uploaded(first)) && logged(uploaded(second)); }));
  EXPECT_EQ(server_.count("/api/v1.3/ingest/bulk/"), 2u);
}

TEST_F(UploadNetworkTest, DroppedConnectionAndTimeOutKeepTheFile) {
  server_.scriptIngest(Reply{200, Reply::Mode::drop});
  const auto dropped = putFile("dropped", true);
  api_->upload(dropped, true);
  ASSERT_TRUE(eventually([&] { return logged("Error executing upload request: "); }));
  EXPECT_TRUE(exists(dropped, true));
  EXPECT_FALSE(logged(uploaded(dropped)));

  log_->clear();
  api_->session()->invalidateAndCancel();
  api_ = makeApi(kShortClientTimeout);
  server_.scriptIngest(Reply{200, Reply::Mode::hold});
  const auto slow = putFile("slow", true);
  api_->upload(slow, true);
  ASSERT_TRUE(eventually([&] { return logged("Error executing upload request: "); }));
  EXPECT_TRUE(logged(std::to_string(static_cast<int>(URLErrorCode::timedOut))));
  EXPECT_TRUE(exists(slow, true));
}

TEST_F(UploadNetworkTest, CancelledSessionCompletesOutstandingUploadsAndShutsDown) {
  server_.scriptIngest(Reply{200, Reply::Mode::hold});
  const auto file = putFile("in-flight", true);
  api_->upload(file, true);
  ASSERT_TRUE(eventually([&] { return server_.held() == 1; }));
  api_->session()->invalidateAndCancel();
  ASSERT_TRUE(eventually([&] { return logged("Error executing upload request: "); }));
  EXPECT_TRUE(logged(std::to_string(static_cast<int>(URLErrorCode::cancelled))));
  EXPECT_TRUE(exists(file, true));

  // A session that takes no more work still completes what is given to it.
  log_->clear();
  const auto later = putFile("later", true);
  api_->upload(later, true);
  ASSERT_TRUE(eventually([&] { return logged("Error executing upload request: "); }));
  EXPECT_TRUE(exists(later, true));
  api_.reset();
}

TEST_F(UploadNetworkTest, UploadQueuedDuringValidationWaitsForIt) {
  server_.scriptProfile(Reply{200, Reply::Mode::hold});
  auto outcome = validate("p1");
  ASSERT_TRUE(eventually([&] { return server_.held() == 1; }));
  const auto file = putFile("waiting", true);
  api_->upload(file, true);
  EXPECT_TRUE(staysTrue([&] { return api_->apiQueue()->operationCount() == 1; }));
  EXPECT_EQ(server_.count("/api/v1.3/ingest/"), 0u);

  server_.release();
  const auto result = outcome.get();
  EXPECT_TRUE(result.success);
  EXPECT_FALSE(result.error);
  ASSERT_TRUE(eventually([&] { return logged(uploaded(file)); }));
  const auto received = server_.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/api/v1.3/profile/p1/");
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].headers.find("Authorization")->second, "Bearer " + std::string(kToken));
  EXPECT_EQ(received[1].path, "/api/v1.3/ingest/bulk/");
}

TEST_F(UploadNetworkTest, RefusedProfileCancelsWhatWaitsAndKeepsTheQueueHeld) {
  server_.scriptProfile(Reply{403, Reply::Mode::hold});
  auto outcome = validate("p1");
  ASSERT_TRUE(eventually([&] { return server_.held() == 1; }));
  const auto file = putFile("never-sent", true);
  api_->upload(file, true);
  server_.release();
  const auto result = outcome.get();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, KestrovaHealthKitError::failedToValidateProfile("p1"));
  EXPECT_TRUE(logged("Profile not accessible"));
  EXPECT_TRUE(api_->apiQueue()->isSuspended());

  // What waited was cancelled and is never sent, also when more comes.
  const auto after = putFile("after", true);
  api_->upload(after, true);
  EXPECT_TRUE(staysTrue([&] { return server_.count("/api/v1.3/ingest/") == 0; }));
  EXPECT_TRUE(exists(file, true));

  // A later validation that succeeds releases the queue: the cancelled upload leaves it
  // without running or holding its slot, and what came after it, or comes later, is sent.
  ASSERT_TRUE(validate("p1").get().success);
  const auto later = putFile("later", true);
  api_->upload(later, true);
  ASSERT_TRUE(eventually([&] { return logged(uploaded(after)) && logged(uploaded(later)); }));
  EXPECT_TRUE(eventually([&] { return api_->apiQueue()->operationCount() == 0; }));
  EXPECT_EQ(server_.count("/api/v1.3/ingest/"), 2u);
  EXPECT_TRUE(exists(file, true));
}

TEST_F(UploadNetworkTest, ProfileIsValidOn2xxAndOnlyA403HoldsTheQueue) {
  struct Case {
    int status;
    bool valid;
  };
  for (const auto& c :
       {Case{200, true}, Case{202, true}, Case{401, false}, Case{500, false}, Case{403, false}}) {
    log_->clear();
    server_.scriptProfile(Reply{c.status});
    const auto result = validate("p1").get();
    EXPECT_EQ(result.success, c.valid) << c.status;
    EXPECT_EQ(result.error,
              c.valid ? std::nullopt
                      : std::optional(KestrovaHealthKitError::failedToValidateProfile("p1")))
        << c.status;
    EXPECT_EQ(logged("Error executing profile request: "), !c.valid) << c.status;
    const bool refused = c.status == 403;
    EXPECT_EQ(api_->apiQueue()->isSuspended(), refused) << c.status;
    EXPECT_EQ(logged("Profile not accessible"), refused) << c.status;
  }
}

TEST_F(UploadNetworkTest, OnlyFiveRefusalsInARowSetAFileAside) {
  const auto refused = putFile("workout-1", true, R"([{"a":1},{"b":[2,3]},{}])");
  const auto forbidden = putFile("body-1", true);
  const auto rejectedDirectory = dir_.path() / "Kestrova" / "Rejected";
  // Four refusals, then an answer that is none (the row starts again), then four more.
  for (int status : {400, 422, 400, 400, 503, 400, 400, 404, 400}) {
    server_.scriptIngest(Reply{status});
    const auto event = uploadAndWait(refused, true);
    EXPECT_FALSE(event.accepted);
    EXPECT_EQ(event.httpStatus, status);
    EXPECT_EQ(event.family, "workout");
    EXPECT_EQ(event.dataPoints, 3u);
    EXPECT_FALSE(event.setAside) << status;
  }
  EXPECT_TRUE(exists(refused, true));
  server_.scriptIngest(Reply{400});
  EXPECT_TRUE(uploadAndWait(refused, true).setAside);
  EXPECT_FALSE(exists(refused, true));
  EXPECT_TRUE(std::filesystem::exists(rejectedDirectory / refused.fileName()));
  const auto rejected = api_->fileServer().listRejected();
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].attempts, 5);
  EXPECT_EQ(rejected[0].httpStatus, 400);
  EXPECT_EQ(rejected[0].reason, "{}");

  // Refusals of the token, of slow or of too many requests say nothing about the data.
  for (int status : {401, 403, 408, 429, 401, 403, 408, 429}) {
    server_.scriptIngest(Reply{status});
    EXPECT_FALSE(uploadAndWait(forbidden, true).setAside) << status;
  }
  EXPECT_TRUE(exists(forbidden, true));

  // What the state keeps: the last failure, and what was delivered.
  const auto accepted = uploadAndWait(forbidden, true);
  EXPECT_TRUE(accepted.accepted);
  EXPECT_EQ(accepted.dataPoints, 1u);
  const DeliveryStore store(test_.platform->defaults);
  EXPECT_EQ(store.family("workout").lastError->httpStatus, 400);
  EXPECT_EQ(store.family("workout").deliveredPoints, 0u);
  EXPECT_EQ(store.family("body").lastError->httpStatus, 429);
  EXPECT_EQ(store.family("body").deliveredPoints, 1u);
  EXPECT_EQ(store.family("body").lastDelivered, test_.clock->now());
  EXPECT_EQ(store.attempts(forbidden.fileName()).refusals, 0);
}

TEST_F(UploadNetworkTest, AFileIsNotSentBeforeTheTimeItsRetryAfterNamed) {
  const auto file = putFile("body-1", true);
  DeliveryStore(test_.platform->defaults)
      .setAttempts(file.fileName(),
                   UploadAttempts{0, test_.clock->now() + std::chrono::seconds(2)});
  api_->upload(file, true);
  api_->uploadPending();
  test_.clock->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(test_.clock->armedTimerCount(), 1u);
  EXPECT_EQ(server_.count("/api/v1.3/ingest/"), 0u);
  test_.clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return logged(uploaded(file)); }));
  // Both sends waited for the one pause, and became one.
  EXPECT_EQ(server_.count("/api/v1.3/ingest/"), 1u);
}

TEST(RetryAfter, TakesSecondsAndHttpDatesOnlyOn429And503) {
  const Date now = utc(2024, 3, 1, 8);
  const auto answer = [](int status, std::string value) {
    return HTTPURLResponse{"", status, {{"retry-after", std::move(value)}}};
  };
  EXPECT_EQ(retryNotBefore(answer(503, "2"), now), now + std::chrono::seconds(2));
  EXPECT_EQ(retryNotBefore(answer(429, " 0 "), now), now);
  EXPECT_EQ(retryNotBefore(answer(503, "Fri, 01 Mar 2024 08:00:30 GMT"), now),
            utc(2024, 3, 1, 8, 0, 30));
  // A date already past allows the next attempt at once; a far one is cut to an hour.
  EXPECT_EQ(retryNotBefore(answer(503, "Thu, 29 Feb 2024 08:00:00 GMT"), now), utc(2024, 2, 29, 8));
  EXPECT_EQ(retryNotBefore(answer(503, "86400"), now), now + std::chrono::hours(1));
  for (const char* bad : {"", "soon", "-1", "1.5", "Fri, 31 Feb 2024 08:00:30 GMT",
                          "Fri, 01 Mar 2024 08:00:30 CET", "99999999999999999999"}) {
    EXPECT_FALSE(retryNotBefore(answer(503, bad), now)) << bad;
  }
  EXPECT_FALSE(retryNotBefore(answer(500, "2"), now));
  EXPECT_FALSE(retryNotBefore(HTTPURLResponse{"", 503, {}}, now));
}

}  // namespace
}  // namespace kestrova
