// The elevated settings helper: the desktop side starts the built program (or a scripted stand-in
// that answers with a crafted response) through the emulated elevation prompt on a sandbox
// machine, and the helper mode is driven in process with crafted command lines and requests.
#include "platform/helpers/system_settings_helper/helper_mode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/system_folders.hpp"
#include "platform/windows/system_settings/helper_messages.hpp"
#include "platform/windows/system_settings/helper_parent.hpp"
#include "platform/windows/system_settings/helper_protocol.hpp"
#include "platform/windows/system_settings/read.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/setting_value_print.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace quillfern::platform::windows::system_settings_helper::system_settings_helper_test {
namespace {

using core::filesystem::WindowsPath;
using core::settings::PlatformSystemSettingChangeRequest;
using core::settings::PlatformSystemSettingChangeResult;
using core::shared::PlatformErrorKind;
using quillfern::tests::SandboxMachine;
using V = core::settings::PlatformSystemSettingValue;
using Json = nlohmann::json;

// The place of the built application inside the sandbox. The scripted helper below goes into the
// same folder, which the HelperMachine constructor creates.
constexpr const char* program = R"(C:\Program Files\Quillfern\quillfern.exe)";
constexpr const char* stand_in = R"(C:\Program Files\Quillfern\stand-in.exe)";
constexpr const char* dsh = R"(SOFTWARE\Policies\Microsoft\Dsh)";
// The setting the tests change. It is stored machine-wide and so needs the elevated helper.
// machine_options sets it to 1, and the tests ask to go from 1 to 0.
const std::string widgets = "windows.taskbar.hide-widgets";

// The caller decides about rights and the answer to the prompt, while the registry is the same for
// all tests: a build number, which reading a setting asks for, and the widgets policy at 1.
SandboxMachine::Options machine_options(Json elevation) {
    SandboxMachine::Options options;
    options.extra_sections["elevation"] = std::move(elevation);
    options.extra_sections["registry"] = {
        {"HKLM",
         {{"subkeys",
           {{R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)", {{"values", {{"CurrentBuildNumber", "22631"}}}}},
            {dsh, {{"values", {{"AllowNewsAndInterests", 1}}}}}}}}}};
    return options;
}

// A sandbox machine with the application installed in it, together with views of what a batch
// leaves behind: message files, recorded launches and stored values.
struct HelperMachine {
    SandboxMachine sandbox;
    std::filesystem::path temp_host;

    // By default an administrator who is not elevated yet and accepts the prompt, which is the
    // normal case for the desktop side.
    explicit HelperMachine(Json elevation = {{"administrator", true}, {"elevated", false}, {"prompt", "accept"}})
        : sandbox(machine_options(std::move(elevation))) {
        const auto host = sandbox.host_path(program);
        std::filesystem::create_directories(host.parent_path());
        std::error_code ec;
        // A hard link avoids copying the whole program for each machine. It cannot be made across
        // file systems, so any error leads to a real copy.
        std::filesystem::create_hard_link(QUILLFERN_APP_EXECUTABLE, host, ec);
        if (ec) std::filesystem::copy_file(QUILLFERN_APP_EXECUTABLE, host);
        auto temp = win32::system_folders()->temp_path();
        EXPECT_TRUE(temp.has_value());
        // The shell script of the scripted helper cannot use a Windows path, so the folder is kept
        // as a path of the host system.
        temp_host = sandbox.host_path(temp->text());
        std::filesystem::create_directories(temp_host);
    }
    // A stand-in helper: writes `response` (with __NONCE__ taken from the response path) unless it
    // is empty, then exits with `exit_code`.
    void install_stand_in(const std::string& response, int exit_code, bool upper_nonce = false, bool probe = false) {
        const auto host = sandbox.host_path(stand_in);
        // The response goes into a file of its own, so the quotes in its JSON need no escaping in
        // the script.
        std::ofstream(host.parent_path() / "response.template", std::ios::binary) << response;
        std::ofstream script(host, std::ios::binary | std::ios::trunc);
        script << "#!/bin/sh\n";
        // What another process may do to the request while the helper runs.
        if (probe)
            for (const char* operation : {"read", "write", "delete"})
                script << "'" << QUILLFERN_TEST_TOOLS_DIR << "/qf_share_probe' " << operation << " \"$2\"; echo $? >> '"
                       << (host.parent_path() / "probe.txt").string() << "'\n";
        // $1 is the helper switch, $2 the request path and $3 the response path. The script cuts
        // $3 down to the part after the last backslash and then strips the fixed ends: from
        // quillfern-system-settings-00ab.response.json the nonce 00ab is left.
        script
               << "name=\"${3##*\\\\}\"\n"
               << "nonce=\"${name#quillfern-system-settings-}\"; nonce=\"${nonce%.response.json}\"\n";
        // Changes only the nonce written into the response. The file keeps its name, so the parent
        // finds it and has to notice the difference in the content.
        if (upper_nonce) script << "nonce=$(printf '%s' \"$nonce\" | tr a-f A-F)\n";
        if (!response.empty())
            script << "sed \"s/__NONCE__/$nonce/\" '" << (host.parent_path() / "response.template").string() << "' > '"
                   << temp_host.string() << "'\"/$name\"\n";
        script << "exit " << exit_code << "\n";
        // Writes out what is still buffered, as the script has to be complete before it is
        // started.
        script.close();
        std::filesystem::permissions(host, std::filesystem::perms::owner_all);
    }
    // Request and response names share this prefix, so an empty list means that neither was left
    // behind.
    std::vector<std::string> message_files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temp_host))
            if (entry.path().filename().string().starts_with("quillfern-system-settings-")) names.push_back(entry.path().filename());
        return names;
    }
    // The launches the sandbox recorded, with their verb, prompt answer and parameters. The result
    // is an empty array when the document has no shell section, so callers can check its size
    // without a further test.
    Json launches() const {
        Json found = Json::array();
        const auto document = sandbox.document();
        if (document.contains("shell"))
            for (const auto& request : document["shell"].value("requests", Json::array()))
                if (request.value("operation", "") == "shell_execute_ex") found.push_back(request);
        return found;
    }
    // Reads the setting in the test process, not through a helper. An error is turned into a text
    // value, so a comparison fails and shows the reason. The id must belong to a known binding,
    // since the lookup result is dereferenced unchecked.
    V stored(const std::string& id) const {
        auto value = system_settings::read_stored_value(*system_settings::find_binding(id), system_settings::os_build_number());
        return value ? *value : V::text("unreadable: " + value.error().message);
    }
};

// Checks the failure of a whole batch. Refusals of single items arrive inside a successful batch
// instead. A failed ASSERT leaves only this function, so the calling test goes on.
void expect_error(const core::shared::PlatformResult<std::vector<core::settings::PlatformSystemSettingChangeOutcome>>& batch,
                  std::string_view message, PlatformErrorKind kind, bool mutation_possible) {
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().message, message);
    EXPECT_EQ(batch.error().kind, kind);
    EXPECT_EQ(batch.error().mutation_possible, mutation_possible);
}

// Runs the built program as the helper, from the prompt to the cleaned folder. One request may be
// applied and two may not, and the refused ones must neither fail the batch nor stop the first.
TEST(SettingsHelperProcess, TheBuiltHelperAppliesOnlyElevatedItemsAndEveryFileGoes) {
    HelperMachine machine;
    const std::vector<PlatformSystemSettingChangeRequest> requests{
        {widgets, V::integer(1), V::integer(0)},
        {"windows.explorer.show-file-extensions", V::missing(), V::integer(0)},  // the desktop's own item
        {"windows.no.such-setting", V::missing(), V::integer(0)},
    };
    const auto batch = apply_elevated_batch(requests, WindowsPath(program));
    ASSERT_TRUE(batch.has_value()) << batch.error().message;
    ASSERT_EQ(batch->size(), 3U);
    ASSERT_TRUE((*batch)[0].has_value()) << (*batch)[0].error().message;
    EXPECT_EQ((*batch)[0]->value, V::integer(0));
    EXPECT_TRUE((*batch)[0]->changed);
    EXPECT_TRUE((*batch)[0]->verified);
    // The helper answers in the order of the requests, so places 1 and 2 belong to the desktop's
    // own item and the unknown id. Nothing was started for them, hence no possible mutation.
    for (std::size_t i : {1U, 2U}) {
        ASSERT_FALSE((*batch)[i].has_value());
        EXPECT_EQ((*batch)[i].error().message, "system settings helper rejected the requested change");
        EXPECT_EQ((*batch)[i].error().kind, PlatformErrorKind::Unsupported);
        EXPECT_FALSE((*batch)[i].error().mutation_possible);
    }
    // The parent reads what the elevated helper wrote.
    EXPECT_EQ(machine.stored(widgets), V::integer(0));
    EXPECT_TRUE(machine.stored("windows.explorer.show-file-extensions").is_missing());
    EXPECT_TRUE(machine.message_files().empty());
    const auto launches = machine.launches();
    // Three requests lead to one launch, so the user sees a single prompt for the whole batch.
    ASSERT_EQ(launches.size(), 1U);
    EXPECT_EQ(launches[0]["verb"], "runas");
    EXPECT_EQ(launches[0]["prompt"], "accepted");
    const std::string parameters = launches[0]["parameters"];
    EXPECT_TRUE(parameters.starts_with("--quillfern-system-settings-helper-v2 \"")) << parameters;
    // The search begins at the last space, which leaves only the digest. The paths before it
    // contain capital letters and would spoil the check.
    EXPECT_EQ(parameters.find_first_of("ABCDEF", parameters.rfind(' ')), std::string::npos);  // the digest is lower case
}

// The scripted helper answers with one prepared response per case, which tests the parent's checks
// apart from the real helper.
TEST(SettingsHelperProcess, ResponseChecks) {
    const std::string result = R"({"outcome":{"value":{"type":"integer","value":0},"changed":true,"verified":true},"errorCode":null,"mutationPossible":false})";
    // Puts the given items into a message that is otherwise valid. With __NONCE__ as the nonce,
    // the script fills in the one the parent chose for this run.
    const auto response = [&](const std::string& nonce, const std::string& items) {
        return R"({"protocol":"quillfern-system-settings-helper-v2","nonce":")" + nonce + R"(","items":[)" + items + "]}";
    };
    struct Case {
        const char* name;
        std::string response;
        int exit_code;
        std::string message;  // empty: accepted
        PlatformErrorKind kind = PlatformErrorKind::InvalidData;
    };
    // The cases follow the parent from the exit code through opening the file to its form,
    // protocol, nonce and number of items. The undefined key is inserted at position 1, right
    // after the opening brace, so the JSON stays well formed.
    const std::vector<Case> cases{
        {"good", response("__NONCE__", result), 0, ""},
        {"exit code 70", "", 70, "system settings helper process failed", PlatformErrorKind::OperationFailed},
        {"exit 0 without a response", "", 0, "open system settings helper message: NotFound", PlatformErrorKind::Io},
        {"nonce in upper case", response("__NONCE__", result), 0, "system settings helper response correlation failed"},
        {"other protocol", R"({"protocol":"quillfern-system-settings-helper-v1","nonce":"__NONCE__","items":[]})", 0,
         "system settings helper response correlation failed"},
        {"two items for one", response("__NONCE__", result + "," + result), 0, "system settings helper response item count is invalid"},
        {"undefined key", response("__NONCE__", result).insert(1, R"("extra":1,)"), 0, "system settings helper message is invalid"},
        {"text after the document", response("__NONCE__", result) + "x", 0, "system settings helper message is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperMachine machine;
        // The flag hangs on the name of the case, so the two texts must be changed together.
        machine.install_stand_in(c.response, c.exit_code, std::string(c.name) == "nonce in upper case");
        const auto batch = apply_elevated_batch({{widgets, V::integer(1), V::integer(0)}}, WindowsPath(stand_in));
        if (c.message.empty()) {
            ASSERT_TRUE(batch.has_value()) << batch.error().message;
            ASSERT_EQ(batch->size(), 1U);
            // The parent passes on what the helper reports. The script writes nothing to the
            // registry, so the stored value is not compared here.
            EXPECT_EQ((*batch)[0], (PlatformSystemSettingChangeResult{V::integer(0), true, true}));
        } else {
            // The helper has run in all these cases, and without a usable answer the parent cannot
            // know what it did. It must therefore report that something may have changed, even
            // after exit code 70.
            expect_error(batch, c.message, c.kind, true);
        }
        EXPECT_TRUE(machine.message_files().empty());
    }
}

TEST(SettingsHelperProcess, NobodyMayChangeOrRemoveTheRequestWhileTheHelperRuns) {
    HelperMachine machine;
    // The answer is an item error. That is still a valid response, so the batch succeeds and the
    // probe results are what the test is about.
    machine.install_stand_in(R"({"protocol":"quillfern-system-settings-helper-v2","nonce":"__NONCE__","items":[{"errorCode":"io","mutationPossible":true}]})",
                             0, false, true);
    const auto batch = apply_elevated_batch({{widgets, V::integer(1), V::integer(0)}}, WindowsPath(stand_in));
    ASSERT_TRUE(batch.has_value()) << batch.error().message;
    // The script appends one exit code per line, in the order read, write, delete. The file is in
    // the program folder, so it is not affected when the message files are removed. If it were
    // missing, the text would be empty and the comparison would fail.
    std::ifstream probe(machine.sandbox.host_path(stand_in).parent_path() / "probe.txt");
    const std::string codes(std::istreambuf_iterator<char>(probe), {});
    EXPECT_EQ(codes, "0\n32\n32\n");  // read shared; write and delete refused (sharing violation)
    EXPECT_TRUE(machine.message_files().empty());
}

TEST(SettingsHelperProcess, FailuresBeforeTheHelperRunsChangedNothing) {
    {
        // Has a block of its own so that this machine is gone before the next one is set up.
        HelperMachine machine{{{"administrator", true}, {"elevated", false}, {"prompt", "decline"}}};
        expect_error(apply_elevated_batch({{widgets, V::integer(1), V::integer(0)}}, WindowsPath(program)),
                     "system settings helper elevation request failed", PlatformErrorKind::UserCancelled, false);
        // A declined prompt must leave no request in the temporary folder, and the value below is
        // still the 1 from the start.
        EXPECT_TRUE(machine.message_files().empty());
        EXPECT_EQ(machine.stored(widgets), V::integer(1));
    }
    HelperMachine machine;
    // A batch may hold 1 to 256 requests. Both neighbours of that range, 0 and 257, are refused
    // before a file is written or a prompt is shown.
    expect_error(apply_elevated_batch({}, WindowsPath(program)), "system settings helper batch size is invalid",
                 PlatformErrorKind::InvalidData, false);
    expect_error(apply_elevated_batch(std::vector<PlatformSystemSettingChangeRequest>(257, {widgets, V::integer(1), V::integer(0)}),
                                      WindowsPath(program)),
                 "system settings helper batch size is invalid", PlatformErrorKind::InvalidData, false);
    // A request above the size limit is never written.
    std::vector<PlatformSystemSettingChangeRequest> large(256, {widgets, V::text(std::string(5000, 'x')), V::integer(0)});
    // 256 requests are still allowed, so the count check passes and the size decides: the texts
    // alone come to 256 x 5000 = 1,280,000 characters.
    expect_error(apply_elevated_batch(large, WindowsPath(program)), "system settings helper message is too large",
                 PlatformErrorKind::InvalidData, false);
    // The path is the folder that holds the program. It exists, so it is refused for not being a
    // file.
    expect_error(apply_elevated_batch({{widgets, V::integer(1), V::integer(0)}}, WindowsPath(R"(C:\Program Files\Quillfern)")),
                 "system settings helper executable is invalid", PlatformErrorKind::InvalidPath, false);
    EXPECT_TRUE(machine.message_files().empty());
    // Covers all the calls on this second machine: none of them got as far as the prompt.
    EXPECT_TRUE(machine.launches().empty());
}

// ---- the helper mode, in process -----------------------------------------------------------

struct HelperModeTest : ::testing::Test {
    // Already elevated, because the helper mode runs inside the test process here and no prompt
    // comes first.
    HelperMachine machine{{{"administrator", true}, {"elevated", true}}};
    std::string nonce = next_nonce();
    WindowsPath request_path;
    WindowsPath response_path;
    std::string digest;
    std::optional<message_files::MessageFile> held;

    // Derives both paths from the current nonce. A test that changes the nonce calls it again, or
    // names and content would no longer agree.
    void SetUp() override {
        auto paths = message_paths(nonce);
        ASSERT_TRUE(paths.has_value());
        request_path = paths->first;
        response_path = paths->second;
    }
    // May be called more than once in a test: the earlier file is removed first, since creating a
    // message does not replace an existing one. The digest is updated along with it, so
    // arguments() fits the latest text unless it was called before.
    void write_request(const std::string& text) {
        held.reset();
        message_files::remove_message_file(request_path);
        auto written = write_message(request_path, text);
        ASSERT_TRUE(written.has_value()) << written.error().message;
        written->close();
        digest = request_digest(text);
    }
    std::string request_text(std::vector<PlatformSystemSettingChangeRequest> items) {
        return system_settings_helper::write_request({std::string(protocol_name), nonce, std::move(items)});
    }
    // The cases below change single entries by index: 2 is the request path, 3 the response path
    // and 4 the digest.
    std::vector<std::string> arguments() const {
        return {"quillfern", std::string(helper_switch), request_path.text(), response_path.text(), digest};
    }
    // Gives no value both when the file cannot be read and when its content is not a valid
    // response.
    std::optional<HelperResponse> response() const {
        auto bytes = read_message(response_path);
        if (!bytes) return std::nullopt;
        auto parsed = read_response(*bytes);
        return parsed ? std::optional(*parsed) : std::nullopt;
    }
};

// The item that may be applied stands last, which shows that the refused ones before it do not
// stop the helper and that each answer keeps its place.
TEST_F(HelperModeTest, AppliesTheRequestAndAnswers) {
    write_request(request_text({{"windows.no.such-setting", V::missing(), V::integer(0)},
                                {"windows.explorer.show-file-extensions", V::missing(), V::integer(0)},
                                {widgets, V::integer(1), V::integer(0)}}));
    ASSERT_TRUE(run_helper_process(arguments()).has_value());
    const auto answer = response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->nonce, nonce);
    ASSERT_EQ(answer->items.size(), 3U);
    EXPECT_EQ(answer->items[0], (HelperResponseItem{std::nullopt, PlatformErrorKind::Unsupported, false}));
    EXPECT_EQ(answer->items[1], (HelperResponseItem{std::nullopt, PlatformErrorKind::Unsupported, false}));
    EXPECT_EQ(answer->items[2], (HelperResponseItem{PlatformSystemSettingChangeResult{V::integer(0), true, true}, std::nullopt, false}));
    // The desktop's own item was refused, so its value must still be absent.
    EXPECT_TRUE(machine.stored("windows.explorer.show-file-extensions").is_missing());
}

TEST_F(HelperModeTest, AnUpperCaseNonceIsEchoedUnchanged) {
    // The cast is needed because toupper is undefined for negative values, which a plain char can
    // have.
    for (char& c : nonce) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The paths were made from the lower-case nonce before the test body began. They are made
    // again so that the file names carry the same text as the request.
    SetUp();
    write_request(request_text({{widgets, V::integer(1), V::integer(0)}}));
    ASSERT_TRUE(run_helper_process(arguments()).has_value());
    ASSERT_TRUE(response().has_value());
    EXPECT_EQ(response()->nonce, nonce);
}

// Each case expects its exact message, which pins down the check that refuses it. A case stopped
// by an earlier check would show another message and fail.
TEST_F(HelperModeTest, RefusedCommandLinesAndRequestsWriteNoResponse) {
    const std::string good = request_text({{widgets, V::integer(1), V::integer(0)}});
    // The preparation is a function because it writes to the shared request file and sets the
    // digest. It has to run just before its own case, or the next one would overwrite it.
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(HelperModeTest&)> prepare;
        std::string message;
    };
    // For faults in the content: the digest is taken from the altered text, so the integrity check
    // passes and a later check has to refuse it.
    const auto with_request = [](std::string text) {
        return [text](HelperModeTest& t) {
            t.write_request(text);
            return t.arguments();
        };
    };
    // Works on a copy of the valid request and changes the first match. If the searched text is
    // not there, replace throws and the test fails, so a case cannot quietly run with an unchanged
    // request.
    const auto replace_in = [&](std::string from, std::string to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // One more than the largest batch the parent accepts, so the helper is shown to hold the limit
    // by itself.
    std::vector<PlatformSystemSettingChangeRequest> many(257, {widgets, V::integer(1), V::integer(0)});
    // An upper-case digest has the right length and digits, so it passes the form check and fails
    // only in the comparison, which is by exact text. In the case of the changed request the
    // arguments are taken before the second write and so keep the digest of the first text.
    const std::vector<Case> cases{
        {"four arguments after the switch", [&](HelperModeTest& t) { t.write_request(good); auto a = t.arguments(); a.push_back("x"); return a; },
         "system settings helper argument count is invalid"},
        {"digest of 63", [&](HelperModeTest& t) { t.write_request(good); auto a = t.arguments(); a[4].pop_back(); return a; },
         "system settings helper request digest is invalid"},
        {"digest of 65", [&](HelperModeTest& t) { t.write_request(good); auto a = t.arguments(); a[4] += "0"; return a; },
         "system settings helper request digest is invalid"},
        {"digest not hex", [&](HelperModeTest& t) { t.write_request(good); auto a = t.arguments(); a[4][0] = 'g'; return a; },
         "system settings helper request digest is invalid"},
        {"digest in upper case", [&](HelperModeTest& t) { t.write_request(good); auto a = t.arguments(); for (auto& c : a[4]) c = static_cast<char>(std::toupper(c)); return a; },
         "system settings helper request integrity check failed"},
        {"same path twice", [&](HelperModeTest& t) { t.write_request(good); auto a = t.arguments(); a[3] = a[2]; return a; },
         "system settings helper paths are invalid"},
        {"relative path", [&](HelperModeTest& t) { t.write_request(good); auto a = t.arguments(); a[3] = "response.json"; return a; },
         "system settings helper paths are invalid"},
        {"request changed after the digest", [&](HelperModeTest& t) { t.write_request(good); auto a = t.arguments(); t.write_request(replace_in("\"value\":1", "\"value\":2")); return a; },
         "system settings helper request integrity check failed"},
        {"extra key", with_request(replace_in("{\"protocol\"", "{\"x\":1,\"protocol\"")), "system settings helper message is invalid"},
        {"missing nonce", with_request(replace_in("\"nonce\":\"" + nonce + "\",", "")), "system settings helper message is invalid"},
        {"other protocol", with_request(replace_in("helper-v2", "helper-v3")), "system settings helper request protocol is invalid"},
        {"empty items", with_request(request_text({})), "system settings helper request batch is invalid"},
        {"257 items", with_request(request_text(many)), "system settings helper request batch is invalid"},
        {"paths of another nonce", [&](HelperModeTest& t) { t.write_request(replace_in(t.nonce, next_nonce())); return t.arguments(); },
         "system settings helper message paths are invalid"},
        {"response already there", [&](HelperModeTest& t) {
             t.write_request(good);
             // Created directly on the host file system, as another program would do it, before
             // the helper gets to its answer.
             std::ofstream(t.machine.sandbox.host_path(t.response_path.text())) << "someone else's";
             return t.arguments();
         },
         "create system settings helper message: AlreadyExists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a response file, so one that is found afterwards comes from
        // this round.
        message_files::remove_message_file(response_path);
        const auto arguments = c.prepare(*this);
        const auto ran = run_helper_process(arguments);
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().message, c.message);
        // This case has to stay last. It leaves the setting at 0, while the other cases expect to
        // find the 1 from the start.
        if (std::string(c.name) == "response already there") {
            // The items were applied before the answer could not be written: the parent sees exit
            // code 70 and treats every item as possibly changed.
            std::ifstream in(machine.sandbox.host_path(response_path.text()));
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
            EXPECT_EQ(machine.stored(widgets), V::integer(0));
        } else {
            EXPECT_FALSE(std::filesystem::exists(machine.sandbox.host_path(response_path.text())));
            EXPECT_EQ(machine.stored(widgets), V::integer(1));
        }
    }
}

// The request is written under another name and the expected name is a link to it. Its content,
// nonce and digest are all right, so the link is the only reason to refuse it.
TEST_F(HelperModeTest, ARequestThatIsALinkIsRefused) {
    const std::string text = request_text({{widgets, V::integer(1), V::integer(0)}});
    const WindowsPath elsewhere = request_path.parent()->join("real-request.json");
    auto written = write_message(elsewhere, text);
    ASSERT_TRUE(written.has_value());
    written->close();
    // Set by hand because write_request is not used here. Without it the argument would be empty
    // and the run would be refused for its digest before the link mattered.
    digest = request_digest(text);
    machine.sandbox.make_symlink(request_path.text(), machine.sandbox.host_path(elsewhere.text()).string());
    const auto ran = run_helper_process(arguments());
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message, "system settings helper request file is invalid");
    // The refusal has to come before anything is applied, so the setting keeps its first value.
    EXPECT_EQ(machine.stored(widgets), V::integer(1));
}

}  // namespace
}  // namespace quillfern::platform::windows::system_settings_helper::system_settings_helper_test
