/*
 * Exercises the update path from signature and version parsing up to the launch of an installer.
 * The fixture runs a local HTTP server that offers a release and its bytes, and an emulated
 * machine that records launches instead of performing them. An Updater goes through check,
 * download and install in that order, each step building on the one before, while tests change the
 * offer, the signature or the stored file in between. Results are then read from the returned
 * errors, the update folder and the recorded launches.
 */
#include "app/shell/updater.hpp"

#include "app/shell/minisign.hpp"
#include "core/shared/log.hpp"
#include "tests/app/shell/shell_test_support.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <thread>

#include <sys/stat.h>

namespace updater_test {

namespace {

namespace qlog = quillfern::core::log;
using namespace quillfern::app::shell;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::write_text;
using quillfern::tests::SandboxMachine;

// A minisign key pair and signer, built here the way the minisign tool writes its files.
struct Signer {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    // Stored as raw bytes; the hex number in the public key's comment line shows the same bytes in
    // reverse order.
    std::string key_id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

    Signer() {
        // sodium_init gives 1 when the library is already set up, so a second Signer in one test
        // passes too.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key, secret_key);
    }
    // The second line encodes 2 bytes of algorithm, 8 of key id and 32 of key: 42 bytes, or 56
    // base64 characters.
    std::string public_key_file() const {
        return "untrusted comment: minisign public key 0807060504030201\n" +
               base64_encode("Ed" + key_id + std::string(reinterpret_cast<const char*>(public_key), 32)) + "\n";
    }
    // Builds a complete signature file of four lines. `id` changes only the key id written into
    // it; the signing key stays this signer's own, which allows a valid signature under a wrong
    // id.
    std::string sign(std::string_view message, bool prehashed = true, std::string comment = "timestamp:1\tfile:setup.exe",
                     std::string id = "") const {
        std::string signed_bytes(message);
        // In the prehashed form the 64-byte BLAKE2b digest is signed in place of the message, and
        // "ED" instead of "Ed" tells the verifier which of the two to check.
        if (prehashed) {
            unsigned char digest[64];
            crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
            signed_bytes.assign(reinterpret_cast<const char*>(digest), 64);
        }
        unsigned char signature[64];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                             signed_bytes.size(), secret_key);
        std::string sig(reinterpret_cast<const char*>(signature), 64);
        // The second signature covers the first one plus the comment text, without its "trusted
        // comment: " label. That binds the comment to this very signature.
        std::string global_input = sig + comment;
        unsigned char global[64];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), secret_key);
        // The signature line holds 2 + 8 + 64 = 74 bytes, the last line the 64 bytes of the global
        // signature.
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
    // Two separate key pairs that share the same key id, so the stranger's signature cannot be
    // refused by its id alone.
    Signer signer, stranger;
    auto key = parse_minisign_public_key(signer.public_key_file());
    ASSERT_TRUE(key.has_value());
    // Every accepted form of the key gives the same key.
    for (const auto& form : {base64_encode(signer.public_key_file()),
                             signer.public_key_file().substr(signer.public_key_file().find('\n') + 1)}) {
        // The forms are the whole key file in base64 once more, and its second line without the
        // comment.
        auto other = parse_minisign_public_key(form);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->key, key->key);
    }
    const auto file = dir.path() / "setup.exe";
    EXPECT_TRUE(verify_minisign_file(*key, signer.sign(content), file).has_value());
    // The direct form, signed over the content itself, is accepted beside the prehashed one.
    EXPECT_TRUE(verify_minisign_file(*key, signer.sign(content, false), file).has_value());
    EXPECT_TRUE(verify_minisign_file(*key, base64_encode(signer.sign(content)), file).has_value());

    // Each case spoils one thing. In "other key id" the signature itself is right for the key and
    // the content, and only the id in the file differs.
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
    // The 11 replaced characters are "timestamp:1"; the rest of the comment stays. The file's own
    // signature still fits, so only the global check can refuse, and the exact error text proves
    // that it was reached.
    auto at = signature.find("timestamp:1");
    signature.replace(at, 11, "timestamp:2");
    auto tampered = verify_minisign_file(*key, signature, file);
    ASSERT_FALSE(tampered.has_value());
    EXPECT_EQ(tampered.error(), "the update signature's trusted comment does not match");

    // A key cut off after a few characters and an empty one give no value.
    EXPECT_FALSE(parse_minisign_public_key("RWQ").has_value());
    EXPECT_FALSE(parse_minisign_public_key("").has_value());
}

// Parts compare as numbers, so 1.0.10 is above 1.0.9 although it sorts below it as text. A
// pre-release comes before its release, build data after "+" does not count and a leading "v" is
// accepted. Text with a missing or non-numeric part, or an empty pre-release, has no order at all:
// nullopt, not 0.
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
                // Handlers run on the server's threads, so what they store for the test is
                // guarded.
                std::lock_guard lock(mutex_);
                last_query_ = req.params;
                last_headers_ = req.headers;
            }
            // An empty latest_ stands for "no release" and is answered with 204. Tests change it
            // only between requests.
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
            // Promises 1,000,000 bytes, so after the first five the client has to go on waiting.
            res.set_content_provider(1'000'000, "application/octet-stream",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // `offset` counts what was already sent: 0 in the first
                                         // call, 5 in the second, which enters the wait.
                                         if (offset == 0) return sink.write("start", 5);
                                         for (int i = 0; i < 300 && sink.is_writable(); ++i)
                                             std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                         // Ends the response short of its promised length.
                                         return false;
                                     });
        });
        // Binding comes before the thread starts, so base() has the real port as soon as SetUp
        // returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        server_.stop();
        // stop() makes the listening call return. Without the join, destroying a thread that is
        // still joinable would end the whole test program.
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The folder as the emulated Windows sees it; update_dir() gives the same folder on the host.
    static constexpr const char* update_folder = R"(C:\Users\alice\AppData\Local\quillfern\cache\updates)";
    std::filesystem::path update_dir() const { return machine_.host_path(update_folder); }
    // An empty key leaves verification unconfigured, which lets a check succeed but not a
    // download.
    Updater updater(std::string public_key = "") {
        UpdaterConfig config;
        // The added slash tests the joining of addresses: check_url must not contain a doubled
        // one.
        config.endpoint_base = base() + "/";
        config.public_key = std::move(public_key);
        config.current_version = "1.0.8";
        // The same folder in both forms: files are written to the host path, and the launch
        // request names the Windows path.
        config.download_folder = update_dir();
        config.system_download_folder = quillfern::core::filesystem::WindowsPath(update_folder);
        return Updater(config);
    }
    // The installer launches the machine recorded.
    nlohmann::json hand_offs() const {
        auto document = machine_.document();
        nlohmann::json found = nlohmann::json::array();
        if (!document.contains("shell")) return found;
        for (const auto& request : document["shell"].value("requests", nlohmann::json::array()))
            if (request.value("operation", "") == "launch_installer") found.push_back(request);
        return found;
    }
    std::size_t files_in_update_dir() const {
        std::size_t files = 0;
        // A folder that was not created yet counts as no files; iterating over it would throw.
        if (std::filesystem::exists(update_dir()))
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(update_dir())) ++files;
        return files;
    }
    // Only text is offered: the signature is passed on unchecked, so a test can publish one that
    // does not fit installer_.
    void offer(const std::string& version, const std::string& signature) {
        latest_ = nlohmann::json{{"version", version},
                                 {"notes", "Fixes"},
                                 {"pub_date", "2025-03-04T10:22:33Z"},
                                 {"url", base() + "/download/setup.exe"},
                                 {"signature", signature}}
                      .dump();
    }

    SandboxMachine machine_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::string latest_;
    std::string installer_;
    // Guards last_query_ and last_headers_, which the server writes and the tests read.
    std::mutex mutex_;
    httplib::Params last_query_;
    httplib::Headers last_headers_;
};

TEST_F(UpdateServiceTest, CheckAsksTheEndpointWithTheAllowedHeaders) {
    auto up = updater();
    EXPECT_EQ(up.check_url(), base() + "/api/updates/latest?target=windows&arch=x86_64&current_version=1.0.8");
    // One header is expected to pass, one is not on the list, and one is on it by form but has a
    // line break in its value, which would split it into two header lines.
    auto none = up.check({{"x-quillfern-locale", "en-US"}, {"cookie", "secret=1"}, {"x-quillfern-timezone", "a\r\nb"}}, 5000);
    ASSERT_TRUE(none.has_value());
    // The outer value says that the check worked, the inner one that there is no update. The 204
    // answer gives the first without the second.
    EXPECT_FALSE(none->has_value());
    std::lock_guard lock(mutex_);
    EXPECT_EQ(last_query_.find("target")->second, "windows");
    EXPECT_EQ(last_query_.find("current_version")->second, "1.0.8");
    EXPECT_EQ(last_headers_.find("x-quillfern-locale")->second, "en-US");
    // Refused headers are left out one by one; the request itself still went through with the
    // permitted one.
    EXPECT_EQ(last_headers_.count("cookie"), 0u);
    EXPECT_EQ(last_headers_.count("x-quillfern-timezone"), 0u);
}

TEST_F(UpdateServiceTest, OnlyANewerReleaseIsAnUpdate) {
    auto up = updater();
    // An equal and an older version are good answers without an update. Dereferencing the result
    // relies on the check itself having succeeded.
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
    // An unreadable answer is an error, unlike the cases above: neither broken JSON nor a version
    // without order may pass for "up to date".
    latest_ = "{not json";
    EXPECT_FALSE(up.check({}, 5000).has_value());
    latest_ = R"({"version":"banana"})";
    EXPECT_FALSE(up.check({}, 5000).has_value());
}

TEST_F(UpdateServiceTest, WithoutAnEndpointTheCheckFails) {
    // Must exist before the first check, so that both log lines land in it.
    qlog::ScopedCapture capture;
    // A lone slash counts as no address, just like the empty string.
    for (const char* base : {"", "/"}) {
        UpdaterConfig config;
        config.endpoint_base = base;
        Updater up(config);
        auto result = up.check({}, 5000);
        ASSERT_FALSE(result.has_value()) << base;
        EXPECT_EQ(result.error(), "the update service address is not configured");
        // Without a successful check there is nothing to fetch or to install, so both later steps
        // fail as well.
        EXPECT_FALSE(up.download({}, 5000, [](const DownloadProgress&) {}).has_value());
        EXPECT_FALSE(up.install().has_value());
    }
    // Two rounds, two lines: only the check logs this reason, not the download or the install that
    // follow it.
    EXPECT_EQ(capture.sink().matching("updater_check_failed reason=endpoint_not_configured").size(), 2u);
}

TEST_F(UpdateServiceTest, RefusesPlainHttpToOtherHosts) {
    UpdaterConfig config;
    // The fixture's server is also reached over plain http, but on the loopback address; the rule
    // is about other hosts.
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
        // The offer is signed correctly, so the missing key is the only reason to refuse.
        auto up = updater();  // no public key configured
        offer("1.1.0", signer.sign(installer_));
        ASSERT_TRUE(up.check({}, 5000)->has_value());
        auto refused = up.download({}, 5000, [](const DownloadProgress&) {});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "update signature verification is not configured");
    }
    {
        auto up = updater(signer.public_key_file());
        // The file arrives complete but is signed by another key, and the refusal comes from
        // download() itself, not first from install().
        offer("1.1.0", stranger.sign(installer_));
        ASSERT_TRUE(up.check({}, 5000)->has_value());
        auto refused = up.download({}, 5000, [](const DownloadProgress&) {});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "the update signature does not match the download");
        // A refused download leaves the updater in the same state as before any download.
        EXPECT_EQ(up.install().error(), "no update has been downloaded; download it first");
    }
    // No partial or unverified download is left behind, and nothing was handed off.
    EXPECT_EQ(files_in_update_dir(), 0u);
    EXPECT_EQ(hand_offs(), nlohmann::json::array());
}

TEST_F(UpdateServiceTest, ADownloadedUpdateIsInstalledLaterByHandingTheVerifiedFileOff) {
    Signer signer;
    // Key and signature are both wrapped in base64 once more here; the other tests pass them as
    // plain files.
    auto up = updater(base64_encode(signer.public_key_file()));
    offer("1.1.0", base64_encode(signer.sign(installer_)));
    ASSERT_TRUE(up.check({}, 5000)->has_value());
    // Knowing of an update is not enough to install it.
    EXPECT_EQ(up.install().error(), "no update has been downloaded; download it first");
    std::vector<DownloadProgress> progress;
    ASSERT_TRUE(up.download({}, 5000, [&](const DownloadProgress& p) { progress.push_back(p); }).has_value());
    // The least is a first report of 0 bytes and a last one with the full 600,000; how many come
    // between depends on how the data arrives.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front().downloaded, 0u);
    EXPECT_EQ(progress.back().downloaded, installer_.size());
    // The total comes along because the server states the length of its answer.
    EXPECT_EQ(progress.back().total, std::optional<std::uint64_t>(installer_.size()));
    EXPECT_EQ(up.downloaded_version(), "1.1.0");
    EXPECT_EQ(hand_offs(), nlohmann::json::array());  // downloading installs nothing

    ASSERT_TRUE(up.install().has_value());
    auto launched = hand_offs();
    ASSERT_EQ(launched.size(), 1u);
    // The file name is built from the offered version, and the path is the Windows form rather
    // than the host's.
    EXPECT_EQ(launched[0]["path"], std::string(update_folder) + R"(\Quillfern_1.1.0_x64-setup.exe)");
    EXPECT_EQ(launched[0]["parameters"], "/passive");
    // hostPath leads to the file on the test's own disk, where its bytes can be compared with what
    // was served.
    EXPECT_EQ(quillfern::test::shell::read_text(launched[0]["hostPath"].get<std::string>()), installer_);
    // A successful hand-off uses the download up, so asking again cannot start the installer
    // twice.
    EXPECT_EQ(up.install().error(), "no update has been downloaded; download it first");
}

TEST_F(UpdateServiceTest, AnInstallerChangedAfterItsDownloadIsNeverHandedOff) {
    Signer signer;
    auto up = updater(signer.public_key_file());
    offer("1.1.0", signer.sign(installer_));
    ASSERT_TRUE(up.check({}, 5000)->has_value());
    ASSERT_TRUE(up.download({}, 5000, [](const DownloadProgress&) {}).has_value());
    // Same path, other bytes. The check made at download time no longer says anything about this
    // file, so install() has to verify again.
    write_text(update_dir() / "Quillfern_1.1.0_x64-setup.exe", "replaced by someone else");
    auto refused = up.install();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "the downloaded update is no longer the verified file: the update signature does not match the download");
    EXPECT_EQ(hand_offs(), nlohmann::json::array());
    // The refused file is deleted and its version forgotten, so another try needs a new download.
    EXPECT_EQ(files_in_update_dir(), 0u);
    EXPECT_FALSE(up.downloaded_version().has_value());
}

// A downloaded update replaced by a FIFO or by a link to an endless device is answered at once as
// a file that cannot be read: nothing waits on it or reads on from it, and nothing is handed off.
TEST_F(UpdateServiceTest, AnInstallerReplacedByAFifoOrADeviceLinkIsRefusedAtOnce) {
    Signer signer;
    // One offer serves all cases, since each of them starts with its own check and download.
    offer("1.1.0", signer.sign(installer_));
    const auto installer = update_dir() / "Quillfern_1.1.0_x64-setup.exe";
    // The lambdas run after a download has put a regular file at `installer`. In the last case
    // even the bytes behind the link would verify, so it is the link itself that gets refused.
    const struct {
        const char* name;
        std::function<void()> place;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(installer.c_str(), 0600), 0); }},
        {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", installer); }},
        {"a link to the verified bytes elsewhere",
         [&] {
             // Lies in the parent folder, so it does not count among the files of the update
             // folder.
             write_text(update_dir().parent_path() / "copy.exe", installer_);
             std::filesystem::create_symlink(update_dir().parent_path() / "copy.exe", installer);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new updater for each case, so nothing carries over from the refusal before.
        auto up = updater(signer.public_key_file());
        ASSERT_TRUE(up.check({}, 5000)->has_value());
        ASSERT_TRUE(up.download({}, 5000, [](const DownloadProgress&) {}).has_value());
        // Neither mkfifo nor create_symlink replaces an existing file, so the download has to go
        // first.
        std::filesystem::remove(installer);
        c.place();
        // Opening a FIFO without a writer would block and reading the device would not end, so a
        // mistake here shows as a hanging test.
        auto refused = up.install();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(),
                  "the downloaded update is no longer the verified file: the downloaded update cannot be read");
        EXPECT_EQ(hand_offs(), nlohmann::json::array());
        EXPECT_EQ(files_in_update_dir(), 0u);
    }
    // Cleaning up removed the link and not the file it pointed to.
    EXPECT_EQ(quillfern::test::shell::read_text(update_dir().parent_path() / "copy.exe"), installer_);
}

TEST_F(UpdateServiceTest, AFailedHandOffKeepsTheDownloadForAnotherTry) {
    Signer signer;
    auto up = updater(signer.public_key_file());
    offer("1.1.0", signer.sign(installer_));
    ASSERT_TRUE(up.check({}, 5000)->has_value());
    ASSERT_TRUE(up.download({}, 5000, [](const DownloadProgress&) {}).has_value());
    // Only the first launch fails. The rule is added after the download, right before the attempt
    // it is meant for.
    machine_.faults().add(quillfern::platform::win32::emulated::FaultRule::fail("launch_installer", std::nullopt, 5).only(1));
    auto refused = up.install();
    ASSERT_FALSE(refused.has_value());
    // rfind from position 0 tests for a prefix; the text after it comes from the failed launch and
    // is left open.
    EXPECT_EQ(refused.error().rfind("the installer could not be started: ", 0), 0u) << refused.error();
    // The file was not at fault, so it stays, in contrast to a failed verification, and the second
    // install() needs no new download.
    EXPECT_EQ(up.downloaded_version(), "1.1.0");
    ASSERT_TRUE(up.install().has_value());
    // One entry after two attempts: the failed one is not recorded as a launch.
    EXPECT_EQ(hand_offs().size(), 1u);
}

TEST_F(UpdateServiceTest, ShutdownEndsARunningDownload) {
    Signer signer;
    auto up = updater(signer.public_key_file());
    // The signature is made for other bytes, which does not matter because this download does not
    // get as far as verification.
    latest_ = nlohmann::json{{"version", "1.1.0"}, {"url", base() + "/download/slow.exe"}, {"signature", signer.sign("x")}}.dump();
    ASSERT_TRUE(up.check({}, 5000)->has_value());
    std::atomic<bool> started{false};
    // Starts out as success, so the assertion below fails unless the download really reported an
    // error.
    std::expected<void, std::string> outcome;
    std::thread download([&] {
        // The 60 s limit is longer than the 30 s the server holds out, so the updater's own
        // time-out cannot end the download first.
        outcome = up.download({}, 60'000, [&](const DownloadProgress&) { started = true; });
    });
    // Waits for the first progress report, at most 500 * 10 ms = 5 s, so a download that does not
    // start cannot hang the test here.
    for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The first report may come before any data, so this pause gives the transfer time to reach
    // its idle stretch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Called from this thread while download() is blocked in the other one.
    up.shutdown();
    // `outcome` is written by the other thread and may be read only after the join.
    download.join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "the application is closing");
    // Closing is final: the same updater refuses a new check although the server still answers.
    EXPECT_FALSE(up.check({}, 5000).has_value());  // nothing new starts
}

}  // namespace

}  // namespace updater_test
