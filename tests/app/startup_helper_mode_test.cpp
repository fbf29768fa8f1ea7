// The startup helper mode of the real executable: started with the helper switch it applies a
// valid request and writes its response; every malformed or tampered command line or request ends
// with exit code 70, no response file and nothing changed.
#include "core/shared/digest.hpp"
#include "platform/helpers/startup_helper/protocol.hpp"
#include "platform/windows/startup/artifact_digest.hpp"
#include "platform/windows/startup/registry_source.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace startup_helper_mode_test {

namespace {

using namespace quillfern::platform::windows::startup_helper;
namespace fs = quillfern::core::filesystem;
namespace startup = quillfern::platform::windows::startup;
using quillfern::tests::SandboxMachine;
using Json = nlohmann::json;

constexpr const char* run = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
// A nonce is 32 hexadecimal digits. It appears both in the names of the two message files and
// inside the request, and the two must agree.
const std::string nonce = "00112233445566778899aabbccddeeff";

// An elevated administrator and a single machine-wide Run value named "Machine", which is the item
// that request() looks up by its display name.
SandboxMachine::Options options() {
    SandboxMachine::Options o;
    o.extra_sections["elevation"] = {{"administrator", true}, {"elevated", true}};
    o.extra_sections["registry"] = {{"HKLM", {{"subkeys", {{run, {{"values", {{"Machine", R"(C:\Apps\machine.exe)"}}}}}}}}}};
    return o;
}

// Taken over the bytes of the text, so it fits the request file only while exactly this text is
// written there.
std::string digest_of(std::string_view text) { return request_digest(std::as_bytes(std::span(text))); }

// The test process and the helper process work on the same sandbox machine: the test writes the
// request, the real executable runs to its end, and the test then reads the response file and the
// registry back.
struct StartupHelperMode : ::testing::Test {
    SandboxMachine machine{options()};
    fs::WindowsPath temp;

    // The machine is the first member, so it exists by the time the temporary folder is asked for.
    // That folder is created here because both message files live in it.
    StartupHelperMode() {
        machine.write_file(R"(C:\Apps\machine.exe)", "machine");
        temp = temporary_directory().value();
        machine.make_directory(temp.text());
    }

    // Scans the startup items at the moment of the call and puts the digest of the item as it
    // stands into the request. A request built before the item changed is therefore out of date,
    // which is why a loop that changes it builds a new one each time. Without the item the test is
    // marked as failed and the request comes back empty.
    HelperRequest request(std::string_view with_nonce, WireState desired = WireState::Disabled) {
        const auto report = startup::registry::collect_items([] { return false; });
        for (const auto& item : report.items)
            if (item.display_name == "Machine")
                return {std::string(protocol_name), std::string(with_nonce),
                        {{report.source_id, item.provider_item_id, artifact_digest(item), desired}}};
        ADD_FAILURE() << "no HKLM Run item";
        return {};
    }
    MessagePaths paths(std::string_view with_nonce) { return message_paths(with_nonce, temp).value(); }
    static std::string text(const HelperRequest& request) { return encode_request(request).value(); }

    // Puts the helper switch in front, so callers list just what follows it: request path,
    // response path and digest. The test starts the executable directly and is thus its parent.
    int run_helper(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), std::string(helper_switch));
        quillfern::test::ChildProcess child(QUILLFERN_APP_EXECUTABLE, arguments);
        return child.wait();
    }
    Json registry() const { return machine.document()["registry"]; }
};

// The cases share one machine and build on each other: the first turns the enabled item off, and
// the second expects to find it off and turns it on again. Their order matters.
TEST_F(StartupHelperMode, AppliesAValidRequestAndAnswersInItsResponseFile) {
    struct Case {
        std::string nonce;
        WireState desired;
        bool stale_digest;
        HelperResponseItem expected;
    };
    const std::vector<Case> cases{
        {nonce, WireState::Disabled, false, {WireOutcome{WireState::Enabled, WireState::Disabled, true}, std::nullopt}},
        // An upper-case nonce is accepted when the names carry the same text, and echoed byte for byte.
        {"00112233445566778899AABBCCDDEEFF", WireState::Enabled, false, {WireOutcome{WireState::Disabled, WireState::Enabled, true}, std::nullopt}},
        // An item changed after the scan is refused by the preflight and reported as such.
        {"ffeeddccbbaa99887766554433221100", WireState::Disabled, true, {std::nullopt, HelperErrorCode::ItemChanged}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nonce);
        const auto files = paths(c.nonce);
        auto built = request(c.nonce, c.desired);
        // Done before the text is encoded, so the digest on the command line covers the altered
        // request. The message is well formed and only the item does not match, which gives an
        // answer for that item and still exit code 0.
        if (c.stale_digest) built.items.at(0).expected_artifact_digest = std::string(64, '0');
        const auto body = text(built);
        machine.write_file(files.request.text(), body);
        ASSERT_EQ(run_helper({files.request.text(), files.response.text(), digest_of(body)}), 0);
        auto response = parse_response(machine.read_file(files.response.text()));
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->nonce, c.nonce);
        ASSERT_EQ(response->items.size(), 1u);
        EXPECT_EQ(response->items[0], c.expected);
        EXPECT_TRUE(machine.exists(files.request.text())) << "the request stays for the application to remove";
        // As the application does: names compare without regard to case, so the next run needs them gone.
        std::filesystem::remove(machine.host_path(files.request.text()));
        std::filesystem::remove(machine.host_path(files.response.text()));
    }
}

// Apart from its one fault each case is built to be valid, so the refusal can be put down to that
// fault. All cases run against one registry snapshot, as none of them may change it.
TEST_F(StartupHelperMode, RefusesEveryMalformedOrTamperedRunWithExit70AndChangesNothing) {
    const auto files = paths(nonce);
    const std::string req = files.request.text();
    const std::string resp = files.response.text();
    const std::string body = text(request(nonce));
    const std::string digest = digest_of(body);
    // Returns the step for later use, so the text is captured by value: the parameter is gone by
    // the time the step runs.
    const auto with_body = [&](std::string content) {
        return [this, req, content] { machine.write_file(req, content); };
    };
    // Changes the first occurrence only. The searched text must be there, otherwise replace throws
    // std::out_of_range and the test fails instead of running an unchanged request.
    const auto replace = [](std::string text, std::string_view from, std::string_view to) {
        return text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        const char* name;
        std::function<void()> set_up;
        std::vector<std::string> arguments;
    };
    const std::string other_nonce = "ffeeddccbbaa99887766554433221100";
    const std::string short_nonce = nonce.substr(1);
    // Paths and request are built from the same 31 digits, so names and content agree and the
    // length of the nonce is the only thing wrong.
    const auto short_paths = paths(short_nonce);
    const std::string short_body = text(request(short_nonce));
    // This text and the other altered ones are passed with a digest of their own, so they get past
    // the integrity check and must be refused for their content.
    const std::string unknown_key = replace(body, R"("items":)", R"("extra":1,"items":)");
    const std::string repeated_key = replace(body, R"("nonce":)", R"("protocol":"quillfern-startup-helper-v2","nonce":)");
    const std::string unknown_state = text(request(nonce, WireState::Unknown));
    // Spaces after a JSON document are allowed, so the size alone is at fault. A body of 300 bytes
    // would get 1,048,277 of them, one byte more in total than message_limit.
    const std::string too_large = body + std::string(message_limit + 1 - body.size(), ' ');
    const std::vector<Case> cases{
        {"no digest", with_body(body), {req, resp}},
        {"one argument too many", with_body(body), {req, resp, digest, "x"}},
        {"a relative request path", with_body(body), {"quillfern-startup-" + nonce + ".request.json", resp, digest}},
        {"the same path twice", with_body(body), {req, req, digest}},
        {"a request below the temporary folder",
         [&] { machine.write_file(temp.join(fs::WindowsPath("sub")).join(files.request.file_name().value()).text(), body); },
         {temp.join(fs::WindowsPath("sub")).join(files.request.file_name().value()).text(), resp, digest}},
        {"a directory as request", [&] { machine.make_directory(req); }, {req, resp, digest}},
        {"a link as request",
         [&] {
             // The target holds a valid request that fits the digest, so a helper that followed
             // the link would accept it.
             machine.write_file(temp.join(fs::WindowsPath("real.json")).text(), body);
             machine.make_symlink(req, "real.json");
         },
         {req, resp, digest}},
        {"a request of 1,048,577 bytes", with_body(too_large), {req, resp, digest_of(too_large)}},
        {"a 31-digit nonce", [&] { machine.write_file(short_paths.request.text(), short_body); },
         {short_paths.request.text(), short_paths.response.text(), digest_of(short_body)}},
        {"names of another nonce", [&] { machine.write_file(paths(other_nonce).request.text(), body); },
         {paths(other_nonce).request.text(), paths(other_nonce).response.text(), digest}},
        {"a request rewritten after its digest was taken", with_body(replace(body, "\"disabled\"", "\"enabled\"")), {req, resp, digest}},
        {"an upper-case digest", with_body(body), {req, resp, replace(digest, digest.substr(0, 8), "ABCDEF01")}},
        {"an unknown key", with_body(unknown_key), {req, resp, digest_of(unknown_key)}},
        {"a repeated key", with_body(repeated_key), {req, resp, digest_of(repeated_key)}},
        {"an unknown desired state", with_body(unknown_state), {req, resp, digest_of(unknown_state)}},
    };
    const Json before = registry();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away what the case before left, which may be a directory or a link under the
        // request's name. Writing through a leftover link would land in its target.
        std::filesystem::remove_all(machine.host_path(temp.text()));
        machine.make_directory(temp.text());
        c.set_up();
        EXPECT_EQ(run_helper(c.arguments), 70);
        // The cases use the names of three different nonces, so a response is looked for under
        // each of them.
        EXPECT_FALSE(machine.exists(resp));
        EXPECT_FALSE(machine.exists(paths(other_nonce).response.text()));
        EXPECT_FALSE(machine.exists(short_paths.response.text()));
        EXPECT_EQ(registry(), before);
    }

    // A response file that exists already is never overwritten, and nothing is changed.
    std::filesystem::remove_all(machine.host_path(temp.text()));
    machine.make_directory(temp.text());
    machine.write_file(req, body);
    machine.write_file(resp, "someone's");
    // The request itself is valid here, so the existing file is the reason for the refusal, and
    // the registry check shows that it comes before the item is touched.
    EXPECT_EQ(run_helper({req, resp, digest}), 70);
    EXPECT_EQ(machine.read_file(resp), "someone's");
    EXPECT_EQ(registry(), before);
}

// The launcher's process id reaches the helper through an environment variable, and the helper
// goes on only if that process is its parent. A refusal ends with exit code 1 here, not with the
// 70 of a bad request.
TEST_F(StartupHelperMode, AHelperWhoseLauncherIsNotItsLiveParentEndsBeforeItChangesAnything) {
    // A process that lives on beside the test, and the id of one that has ended (and was reaped):
    // neither is the helper's parent, whichever process holds that id by then.
    quillfern::test::ChildProcess bystander("/bin/sh", {"-c", "read line"});
    // Kept outside the block so that the number outlives its process. wait() has collected the
    // process before the id is used.
    int ended_id = 0;
    {
        quillfern::test::ChildProcess ended("/bin/true", {});
        ended_id = ended.pid();
        ASSERT_EQ(ended.wait(), 0);
    }
    struct Case {
        const char* name;
        std::string launcher;
        int exit_code;
    };
    // "12ab" starts with digits, so reading just a leading number would not be enough to refuse
    // it. The accepted case has to stay last: it changes the registry, and the refused ones
    // compare against the snapshot taken before the loop.
    const Case cases[] = {
        {"another live process", std::to_string(bystander.pid()), 1},
        {"a process that has ended", std::to_string(ended_id), 1},
        {"not a process id", "12ab", 1},
        {"the init process", "1", 1},
        {"its parent", std::to_string(::getpid()), 0},
    };
    const auto files = paths(nonce);
    const std::string body = text(request(nonce));
    const Json before = registry();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case because both message files are removed at the end of the
        // round.
        machine.write_file(files.request.text(), body);
        // The shell gives way to the helper (exec), which keeps the test as its parent.
        quillfern::test::ChildProcess helper(
            "/bin/sh", {"-c", "QUILLFERN_EMULATED_LAUNCHER=\"$1\" exec \"$0\" \"$2\" \"$3\" \"$4\" \"$5\"", QUILLFERN_APP_EXECUTABLE,
                        c.launcher, std::string(helper_switch), files.request.text(), files.response.text(), digest_of(body)});
        EXPECT_EQ(helper.wait(), c.exit_code);
        // A response file must exist exactly when the helper ended with 0.
        EXPECT_EQ(machine.exists(files.response.text()), c.exit_code == 0);
        if (c.exit_code != 0) EXPECT_EQ(registry(), before);
        std::filesystem::remove(machine.host_path(files.request.text()));
        std::filesystem::remove(machine.host_path(files.response.text()));
    }
    EXPECT_NE(registry(), before) << "the helper of a live parent did its work";
    // The shell is blocked in read, and the end of its input lets it finish.
    bystander.close_stdin();
}

}  // namespace

}  // namespace startup_helper_mode_test
