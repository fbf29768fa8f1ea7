#include "app/shell/updater.hpp"

#include "app/shell/minisign.hpp"
#include "core/shared/log.hpp"
#include "tests/app/shell/shell_test_support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <thread>

namespace {

namespace qlog = quillfern::core::log;
using namespace quillfern::app::shell;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::write_text;

// A minisign key pair and signer, built here the way the minisign tool writes its files.
struct Signer {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    std::string key_id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

    Signer() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key, secret_key);
    }
    std::string public_key_file() const {
        return "untrusted comment: minisign public key 0807060504030201\n" +
               base64_encode("Ed" + key_id + std::string(reinterpret_cast<const char*>(public_key), 32)) + "\n";
    }
    std::string sign(std::string_view message, bool prehashed = true, std::string comment = "timestamp:1\tfile:setup.exe",
                     std::string id = "") const {
        std::string signed_bytes(message);
        if (prehashed) {
            unsigned char digest[64];
            crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
            signed_bytes.assign(reinterpret_cast<const char*>(digest), 64);
        }
        unsigned char signature[64];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                             signed_bytes.size(), secret_key);
        std::string sig(reinterpret_cast<const char*>(signature), 64);
        std::string global_input = sig + comment;
        unsigned char global[64];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), secret_key);
        return "untrusted comment: signature from minisign secret key\n" +
               base64_encode(std::string(prehashed ? "ED" : "Ed") + (id.empty() ? key_id : id) + sig) +
               "\ntrusted comment: " + comment + "\n" +
               base64_encode(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
    }
};

TEST(Minisign, AcceptsOnlyTheSignatureOfTheFileByTheKey) {
    TempDir dir;
    const std::string content = "installer bytes \x01\x02 and more";
    write_text(dir.path() / "setup.exe", content);
    Signer signer, stranger;
    auto key = parse_minisign_public_key(signer.public_key_file());
    ASSERT_TRUE(key.has_value());
    // Every accepted form of the key gives the same key.
    for (const auto& form : {base64_encode(signer.public_key_file()),
                             signer.public_key_file().substr(signer.public_key_file().find('\n') + 1)}) {
        auto other = parse_minisign_public_key(form);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->key, key->key);
    }
    const auto file = dir.path() / "setup.exe";
    EXPECT_TRUE(verify_minisign_file(*key, signer.sign(content), file).has_value());
    EXPECT_TRUE(verify_minisign_file(*key, signer.sign(content, false), file).has_value());
    EXPECT_TRUE(verify_minisign_file(*key, base64_encode(signer.sign(content)), file).has_value());

    struct Case {
        const char* name;
        std::string signature;
    } rejected[] = {
        {"other content", signer.sign("other bytes")},
        {"other signer", stranger.sign(content)},
        {"other key id", signer.sign(content, true, "timestamp:1", std::string(8, '\x09'))},
        {"garbage", "not a signature"},
        {"empty", ""},
    };
    for (const auto& test : rejected) EXPECT_FALSE(verify_minisign_file(*key, test.signature, file).has_value()) << test.name;

    // A changed trusted comment breaks the global signature.
    auto signature = signer.sign(content);
    auto at = signature.find("timestamp:1");
    signature.replace(at, 11, "timestamp:2");
    auto tampered = verify_minisign_file(*key, signature, file);
    ASSERT_FALSE(tampered.has_value());
    EXPECT_EQ(tampered.error(), "the update signature's trusted comment does not match");

    EXPECT_FALSE(parse_minisign_public_key("RWQ").has_value());
    EXPECT_FALSE(parse_minisign_public_key("").has_value());
}

TEST(CompareVersions, OrdersReleasesAndPreReleases) {
    struct Case {
        const char *left, *right;
        std::optional<int> order;
    } cases[] = {
        {"1.0.8", "1.0.8", 0},    {"1.0.9", "1.0.8", 1},      {"1.0.10", "1.0.9", 1},  {"v2.0.0", "1.9.9", 1},
        {"1.0.8", "1.1.0", -1},   {"1.1.0-beta", "1.1.0", -1}, {"1.1.0-beta", "1.0.8", 1},
        {"1.1.0+build", "1.1.0", 0}, {"1.0", "1.0.8", std::nullopt}, {"x.y.z", "1.0.8", std::nullopt},
        {"1.0.8-", "1.0.8", std::nullopt},
    };
    for (const auto& test : cases) EXPECT_EQ(compare_versions(test.left, test.right), test.order) << test.left << " " << test.right;
}

class UpdateServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        installer_ = std::string(600'000, 'i');
        server_.Get("/api/updates/latest", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                last_query_ = req.params;
                last_headers_ = req.headers;
            }
            if (latest_.empty()) {
                res.status = 204;
                return;
            }
            res.set_content(latest_, "application/json");
        });
        server_.Get("/download/setup.exe", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(installer_, "application/octet-stream");
        });
        // Sends a little, then nothing more until the client goes away (or 30 s pass).
        server_.Get("/download/slow.exe", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1'000'000, "application/octet-stream",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("start", 5);
                                         for (int i = 0; i < 300 && sink.is_writable(); ++i)
                                             std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                         return false;
                                     });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    Updater updater(std::string public_key = "") {
        UpdaterConfig config;
        config.endpoint_base = base() + "/";
        config.public_key = std::move(public_key);
        config.current_version = "1.0.8";
        config.download_folder = dir_.path() / "updates";
        return Updater(config);
    }
    void offer(const std::string& version, const std::string& signature) {
        latest_ = nlohmann::json{{"version", version},
                                 {"notes", "Fixes"},
                                 {"pub_date", "2025-03-04T10:22:33Z"},
                                 {"url", base() + "/download/setup.exe"},
                                 {"signature", signature}}
                      .dump();
    }

    TempDir dir_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::string latest_;
    std::string installer_;
    std::mutex mutex_;
    httplib::Params last_query_;
    httplib::Headers last_headers_;
};

TEST_F(UpdateServiceTest, CheckAsksTheEndpointWithTheAllowedHeaders) {
    auto up = updater();
    EXPECT_EQ(up.check_url(), base() + "/api/updates/latest?target=windows&arch=x86_64&current_version=1.0.8");
    auto none = up.check({{"x-quillfern-locale", "en-US"}, {"cookie", "secret=1"}, {"x-quillfern-timezone", "a\r\nb"}}, 5000);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    std::lock_guard lock(mutex_);
    EXPECT_EQ(last_query_.find("target")->second, "windows");
    EXPECT_EQ(last_query_.find("current_version")->second, "1.0.8");
    EXPECT_EQ(last_headers_.find("x-quillfern-locale")->second, "en-US");
    EXPECT_EQ(last_headers_.count("cookie"), 0u);
    EXPECT_EQ(last_headers_.count("x-quillfern-timezone"), 0u);
}

TEST_F(UpdateServiceTest, OnlyANewerReleaseIsAnUpdate) {
    auto up = updater();
    offer("1.0.8", "sig");
    EXPECT_FALSE(up.check({}, 5000)->has_value());
    offer("1.0.7", "sig");
    EXPECT_FALSE(up.check({}, 5000)->has_value());
    offer("1.1.0", "sig");
    auto found = up.check({}, 5000);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->version, "1.1.0");
    EXPECT_EQ((*found)->current_version, "1.0.8");
    EXPECT_EQ((*found)->notes, "Fixes");
    EXPECT_EQ((*found)->date, "2025-03-04T10:22:33Z");
    latest_ = "{not json";
    EXPECT_FALSE(up.check({}, 5000).has_value());
    latest_ = R"({"version":"banana"})";
    EXPECT_FALSE(up.check({}, 5000).has_value());
}

TEST_F(UpdateServiceTest, WithoutAnEndpointThereIsNoUpdate) {
    qlog::ScopedCapture capture;
    Updater up(UpdaterConfig{});
    auto result = up.check({}, 5000);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(capture.sink().matching("updater_check_skipped").size(), 1u);
    EXPECT_FALSE(up.download_and_install({}, 5000, [](const DownloadProgress&) {}).has_value());
}

TEST_F(UpdateServiceTest, RefusesPlainHttpToOtherHosts) {
    UpdaterConfig config;
    config.endpoint_base = "http://updates.example.org";
    config.current_version = "1.0.8";
    Updater up(config);
    auto result = up.check({}, 5000);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "the update address must use https");
}

TEST_F(UpdateServiceTest, DownloadIsVerifiedBeforeAnythingElse) {
    Signer signer, stranger;
    {
        auto up = updater();  // no public key configured
        offer("1.1.0", signer.sign(installer_));
        ASSERT_TRUE(up.check({}, 5000)->has_value());
        auto refused = up.download_and_install({}, 5000, [](const DownloadProgress&) {});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "update signature verification is not configured");
    }
    {
        auto up = updater(signer.public_key_file());
        offer("1.1.0", stranger.sign(installer_));
        ASSERT_TRUE(up.check({}, 5000)->has_value());
        auto refused = up.download_and_install({}, 5000, [](const DownloadProgress&) {});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "the update signature does not match the download");
    }
    {
        auto up = updater(base64_encode(signer.public_key_file()));
        offer("1.1.0", base64_encode(signer.sign(installer_)));
        ASSERT_TRUE(up.check({}, 5000)->has_value());
        std::vector<DownloadProgress> progress;
        auto verified = up.download_and_install({}, 5000, [&](const DownloadProgress& p) { progress.push_back(p); });
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error(), "installing updates is not available yet");
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(progress.front().downloaded, 0u);
        EXPECT_EQ(progress.back().downloaded, installer_.size());
        EXPECT_EQ(progress.back().total, std::optional<std::uint64_t>(installer_.size()));
    }
    // No partial or verified download is left behind.
    std::size_t files = 0;
    if (std::filesystem::exists(dir_.path() / "updates"))
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path() / "updates")) ++files;
    EXPECT_EQ(files, 0u);
}

TEST_F(UpdateServiceTest, ShutdownEndsARunningDownload) {
    Signer signer;
    auto up = updater(signer.public_key_file());
    latest_ = nlohmann::json{{"version", "1.1.0"}, {"url", base() + "/download/slow.exe"}, {"signature", signer.sign("x")}}.dump();
    ASSERT_TRUE(up.check({}, 5000)->has_value());
    std::atomic<bool> started{false};
    std::expected<void, std::string> outcome;
    std::thread download([&] {
        outcome = up.download_and_install({}, 60'000, [&](const DownloadProgress&) { started = true; });
    });
    for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    up.shutdown();
    download.join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "the application is closing");
    EXPECT_FALSE(up.check({}, 5000).has_value());  // nothing new starts
}

}  // namespace
