// The observations of the uninstall catalogue: the strict document reader, the written list's
// order and limit, the refresh (no write when nothing changed, the orphan carry-over) and the
// related-folder matching.
#include "core/applications/uninstall/observation_document.hpp"
#include "core/applications/uninstall/observations.hpp"
#include "core/applications/uninstall/related_directories.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace uninstall_observations_test {

namespace {

using namespace quillfern::core::applications;
using namespace quillfern::core::applications::uninstall;
using quillfern::tests::SandboxMachine;
namespace storage_paths = quillfern::core::shared::storage_paths;

// Each field of an entry appears here, with the two optional ones as explicit nulls. The doubled
// backslash is JSON escaping and reads back as C:\A.
const std::string valid_entry =
    R"({"applicationId":"application-1","primaryIdentifier":"P","sourceIdentities":[{"source":"winget","identifier":"X"}],)"
    R"("name":"N","publisher":null,"applicationPath":null,"possibleRelatedPaths":["C:\\A"],"observedAtMs":5})";

// The reader has no separate error: a refused document comes back with schema version 0 and no
// entries. One bad entry refuses the whole document rather than being skipped.
TEST(UninstallObservationDocument, ReadsStrictly) {
    struct Case {
        std::string label;
        std::string text;
        bool valid;
    };
    // Objects may also be written as arrays with the values in field order. The version beyond u32
    // is 4294967299, which is 2^32 + 3: a reader that cut it to 32 bits would see 3 and accept it,
    // so the range has to be checked before narrowing.
    const std::vector<Case> cases{
        {"object", R"({"schemaVersion":3,"entries":[)" + valid_entry + "]}", true},
        {"trailing white space", R"({"schemaVersion":3,"entries":[]}  )" "\n", true},
        {"array forms", R"([3,[["application-1","P",[["winget","X"]],"N",null,null,[],5]]])", true},
        {"optional keys absent",
         R"({"schemaVersion":3,"entries":[{"applicationId":"a","primaryIdentifier":"P","sourceIdentities":[],"name":"N",)"
         R"("possibleRelatedPaths":[],"observedAtMs":1}]})",
         true},
        {"other version", R"({"schemaVersion":2,"entries":[]})", false},
        {"unknown top key", R"({"schemaVersion":3,"entries":[],"x":1})", false},
        {"unknown entry key", R"({"schemaVersion":3,"entries":[{"applicationId":"a","primaryIdentifier":"P","sourceIdentities":[],)"
                              R"("name":"N","possibleRelatedPaths":[],"observedAtMs":1,"extra":true}]})",
         false},
        {"unknown identity key", R"({"schemaVersion":3,"entries":[{"applicationId":"a","primaryIdentifier":"P","sourceIdentities":[)"
                                 R"({"source":"s","identifier":"i","x":0}],"name":"N","possibleRelatedPaths":[],"observedAtMs":1}]})",
         false},
        {"repeated key", R"({"schemaVersion":3,"schemaVersion":3,"entries":[]})", false},
        {"missing time", R"({"schemaVersion":3,"entries":[{"applicationId":"a","primaryIdentifier":"P","sourceIdentities":[],)"
                         R"("name":"N","possibleRelatedPaths":[]}]})",
         false},
        {"negative time", R"({"schemaVersion":3,"entries":[{"applicationId":"a","primaryIdentifier":"P","sourceIdentities":[],)"
                          R"("name":"N","possibleRelatedPaths":[],"observedAtMs":-1}]})",
         false},
        {"fractional version", R"({"schemaVersion":3.5,"entries":[]})", false},
        {"version beyond u32", R"({"schemaVersion":4294967299,"entries":[]})", false},
        {"text after the value", R"({"schemaVersion":3,"entries":[]} x)", false},
        {"top-level text", R"("x")", false},
    };
    for (const auto& c : cases) {
        const auto document = parse_observation_document(c.text);
        EXPECT_EQ(document.schema_version, c.valid ? 3u : 0u) << c.label;
        if (!c.valid) {
            EXPECT_TRUE(document.entries.empty()) << c.label;
        }
    }
    // Picks the "optional keys absent" case by its position, so a case inserted before it would
    // change what is tested here. Absent optional keys are read as unset and written back as null,
    // so the written form is always complete.
    const auto optional_absent = parse_observation_document(cases[3].text);
    ASSERT_EQ(optional_absent.entries.size(), 1u);
    EXPECT_EQ(*serialize_observation_document(optional_absent),
              R"({"schemaVersion":3,"entries":[{"applicationId":"a","primaryIdentifier":"P","sourceIdentities":[],"name":"N",)"
              R"("publisher":null,"applicationPath":null,"possibleRelatedPaths":[],"observedAtMs":1}]})");
}

// Exactly the limit is still read, and one byte more is refused.
TEST(UninstallObservationDocument, ReadsUpToTheSizeLimitOnly) {
    quillfern::test::TempDir folder;
    const auto path = folder.path() / "uninstall-observations.json";
    std::string text = R"({"schemaVersion":3,"entries":[)" + valid_entry + "]}";
    // Padding with blanks reaches the limit without changing the content, since white space after
    // the value is allowed. A refusal after the next byte is then due to the size and not to the
    // text.
    text.resize(observation_read_limit, ' ');
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(load_observation_document(path).entries.size(), 1u);
    // The temporary stream is closed at the end of the statement, so the extra byte is in the file
    // before it is loaded again.
    std::ofstream(path, std::ios::binary | std::ios::app) << ' ';
    EXPECT_EQ(load_observation_document(path).schema_version, 0u);
    // A file that does not exist gives the same empty result as a refused one, so a first run
    // needs no special handling.
    EXPECT_EQ(load_observation_document(folder.path() / "missing.json").schema_version, 0u);
}

// Newest time first, then the lowered primary identifier. There are 2048 + 3 = 2051 entries, so
// three must go; as text the last ones are p997, p998 and p999, because "p2047" sorts before
// "p997".
TEST(UninstallObservationDocument, KeepsTheNewest2048WithTiesByPrimaryIdentifier) {
    std::vector<ApplicationObservation> entries;
    for (int i = 0; i < 2048; ++i) entries.push_back({"id" + std::to_string(i), "p" + std::to_string(i), {}, "n", {}, {}, {}, 100});
    entries.push_back({"late", "B", {}, "n", {}, {}, {}, 100});
    entries.push_back({"early", "a", {}, "n", {}, {}, {}, 100});
    // By identifier "zz" would sort last and be dropped; its later time puts it first instead.
    entries.push_back({"new", "zz", {}, "n", {}, {}, {}, 200});
    const auto kept = prepare_observation_entries(entries);
    ASSERT_EQ(kept.size(), 2048u);
    EXPECT_EQ(kept[0].application_id, "new");
    EXPECT_EQ(kept[1].application_id, "early");  // "a" < "b" (lowered "B")
    EXPECT_EQ(kept[2].application_id, "late");
    // The last primary identifiers in lowered order ("p999", "p998") are the ones dropped.
    EXPECT_TRUE(std::ranges::none_of(kept, [](const auto& entry) { return entry.primary_identifier == "p999"; }));
    EXPECT_TRUE(std::ranges::none_of(kept, [](const auto& entry) { return entry.primary_identifier == "p998"; }));
}

// The key joins the whole name into one lowered word without separators, while the tokens keep the
// words apart. Matching uses both, so a change to one of these rules changes which folders are
// found.
TEST(UninstallRelatedDirectories, KeysTokensAndDistinctiveness) {
    EXPECT_EQ(normalize_name_key("Acme Photo-Editor 2"), "acmephotoeditor2");
    // Lowering has to work beyond ASCII: Ü and the Roman numeral Ⅻ have lower forms, and ß stays
    // as it is.
    EXPECT_EQ(normalize_name_key("Ünïcode Ⅻ_Straße"), "ünïcodeⅻstraße");
    // The lone "2" is not a token, although the key above keeps it.
    EXPECT_EQ(directory_name_tokens("Acme Photo-Editor 2"), (std::vector<std::string>{"acme", "photo", "editor"}));
    struct Case {
        std::string key;
        bool distinctive;
    };
    // Digits alone and general words such as "software" or "launcher" could fit folders of many
    // programs, so they do not count as distinctive. Digits mixed with letters do, as in "7zip",
    // and so do accented letters.
    for (const auto& c : std::vector<Case>{{"7zip", true}, {"1234", false}, {"app", false}, {"software", false}, {"launcher", false},
                                           {"éclair", true}, {"ab12", true}})
        EXPECT_EQ(is_distinctive_name_key(c.key), c.distinctive) << c.key;
}

// Two rules are at work: the folder's whole key equals a name key, or the folder's words include
// both the publisher and a name key. Results come back in path order.
TEST(UninstallRelatedDirectories, MatchesByExactNameOrPublisherAndNameWords) {
    RelatedDirectoryCollection collection;
    for (const char* name : {R"(C:\L\PhotoEditor)", R"(C:\L\Acme PhotoEditor)", R"(C:\L\Acme Tools)", R"(C:\L\Acme Photo Editor)",
                             R"(C:\L\Update)"})
        collection.directories.push_back(related_directory(WindowsPath(name)));
    const RelatedDirectoryIndex index(collection);
    ApplicationUninstallCandidate candidate;
    candidate.name = "Photo Editor";
    candidate.primary_identifier = "Photo Editor";
    candidate.publisher = "Acme";
    const auto names = [](const std::vector<const RelatedDirectory*>& found) {
        std::vector<std::string> out;
        for (const auto* directory : found) out.push_back(directory->path.text());
        return out;
    };
    // The name key is "photoeditor". It equals the key of PhotoEditor, and it is a word of "Acme
    // PhotoEditor" beside the publisher. In "Acme Photo Editor" the words are photo and editor,
    // neither of which is the key, so that folder is not found; "Acme Tools" has the publisher
    // alone.
    EXPECT_EQ(names(index.match(application_keys(candidate))),
              (std::vector<std::string>{R"(C:\L\Acme PhotoEditor)", R"(C:\L\PhotoEditor)"}));
    candidate.record_state = ApplicationUninstallRecordState::OrphanedRegistration;
    // For an orphan an equal name is no longer enough, so PhotoEditor drops out and the folder
    // that also carries the publisher remains.
    EXPECT_EQ(names(index.match(application_keys(candidate))), (std::vector<std::string>{R"(C:\L\Acme PhotoEditor)"}));
    // The identity adds the key "editor", which is a word of its own in "Acme Photo Editor", so
    // that folder now matches through publisher and word.
    candidate.source_identities = {{ApplicationSource::Winget, "Editor"}};
    EXPECT_EQ(names(index.match(application_keys(candidate))),
              (std::vector<std::string>{R"(C:\L\Acme Photo Editor)", R"(C:\L\Acme PhotoEditor)"}));

    ApplicationUninstallCandidate generic;
    generic.name = "Client";
    generic.primary_identifier = "Update";
    // A folder named Update exists and equals the primary identifier, but the key is too general
    // to be matched.
    EXPECT_TRUE(index.match(application_keys(generic)).empty());

    // A publisher with many folders: the same matches whichever side the index walks.
    RelatedDirectoryCollection busy;
    // The candidate is still an orphan, so a folder needs both the publisher and a name word.
    // "acme" occurs in 21 folders and "editor" in 2; "Acme Editor" is the one that has both.
    for (int i = 0; i < 20; ++i) busy.directories.push_back(related_directory(WindowsPath(R"(C:\L\Acme Other)" + std::to_string(i))));
    busy.directories.push_back(related_directory(WindowsPath(R"(C:\L\Acme Editor)")));
    busy.directories.push_back(related_directory(WindowsPath(R"(C:\L\Editor Tools)")));
    EXPECT_EQ(names(RelatedDirectoryIndex(busy).match(application_keys(candidate))), (std::vector<std::string>{R"(C:\L\Acme Editor)"}));
    candidate.publisher = "Editor";  // now the publisher's side is the short one
    candidate.source_identities = {{ApplicationSource::Winget, "Acme"}};
    EXPECT_EQ(names(RelatedDirectoryIndex(busy).match(application_keys(candidate))), (std::vector<std::string>{R"(C:\L\Acme Editor)"}));

    RelatedDirectoryCollection five;
    // Added in reverse order on purpose for the check below: at most four folders are returned,
    // and they are the first four by path. Cutting before sorting would keep e and lose a.
    for (const char* name : {R"(C:\L\e\Tool)", R"(C:\L\d\Tool)", R"(C:\L\c\Tool)", R"(C:\L\b\Tool)", R"(C:\L\a\Tool)"})
        five.directories.push_back(related_directory(WindowsPath(name)));
    ApplicationUninstallCandidate tool;
    tool.name = "Tool";
    tool.primary_identifier = "Tool";
    EXPECT_EQ(names(RelatedDirectoryIndex(five).match(application_keys(tool))),
              (std::vector<std::string>{R"(C:\L\a\Tool)", R"(C:\L\b\Tool)", R"(C:\L\c\Tool)", R"(C:\L\d\Tool)"}));
}

class ObservationRefreshTest : public ::testing::Test {
protected:
    // Configuring sets the storage roots inside the sandbox. The two folders are kept as Windows
    // path text, because stored observations and expected results are compared in that form.
    ObservationRefreshTest() {
        auto paths = storage_paths::ApplicationStoragePaths::from_roots(machine.root() / "app-data", machine.root() / "app-cache");
        EXPECT_TRUE(storage.configure(*paths));
        local = machine.profile().text() + R"(\AppData\Local)";
        roaming = machine.profile().text() + R"(\AppData\Roaming)";
    }
    ObservationServices services() {
        const auto& ports = quillfern::tests::windows_ports();
        return {ports.files, ports.scans, *quillfern::platform::win32::files(), storage};
    }
    std::filesystem::path document() const { return storage.get()->get().data() / "uninstall-observations.json"; }
    // The application id is derived from the id the way the catalogue derives it, so stored
    // entries can be found again. Candidates start as installed and without a publisher, so an
    // equal name is enough to match a folder.
    ApplicationUninstallCandidate candidate(std::string id, std::string name) {
        ApplicationUninstallCandidate out;
        out.application_id = application_id(id);
        out.primary_identifier = id;
        out.name = std::move(name);
        return out;
    }

    // Declared before the storage and the path texts, which the constructor fills from it.
    SandboxMachine machine;
    storage_paths::StoragePathsCell storage;
    std::string local;
    std::string roaming;
};

TEST_F(ObservationRefreshTest, AnUnchangedRescanLeavesTheFileUntouched) {
    machine.make_directory(local + R"(\Frobnicator)");
    machine.make_directory(roaming + R"(\Frobnicator)");
    std::vector<ApplicationUninstallCandidate> candidates{candidate("frob", "Frobnicator"), candidate("other", "Other Thing")};
    auto first = refresh_observations(services(), candidates, {});
    ASSERT_TRUE(first);
    const auto loaded = load_observation_document(document());
    ASSERT_EQ(loaded.entries.size(), 2u);
    const auto frob = std::ranges::find(loaded.entries, candidates[0].application_id, &ApplicationObservation::application_id);
    // Both roots hold a folder of the same name, and both are recorded, Local before Roaming by
    // path order.
    EXPECT_EQ(frob->possible_related_paths, (std::vector<std::string>{local + R"(\Frobnicator)", roaming + R"(\Frobnicator)"}));
    // Replacing the file through a rename would change the inode, and writing it in place would
    // change the modification time. Comparing both catches either kind of write.
    struct stat before {};
    ASSERT_EQ(::stat(document().c_str(), &before), 0);

    auto second = refresh_observations(services(), candidates, {});
    ASSERT_TRUE(second);
    struct stat after {};
    ASSERT_EQ(::stat(document().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    // Also no temporary file may be left beside the document.
    EXPECT_FALSE(std::filesystem::exists(document().string() + ".tmp"));
}

TEST_F(ObservationRefreshTest, AnOrphanKeepsOnlyStoredPathsStillPhysicalFoldersDirectlyUnderARoot) {
    // No folder here is named after the orphan "Gadget", so a path it ends up with must come from
    // its stored entry and not from matching.
    machine.make_directory(local + R"(\Renamed Data)");
    machine.make_directory(local + R"(\Deep\Nested)");
    machine.make_directory(machine.profile().text() + R"(\Elsewhere)");
    machine.make_directory(local + R"(\LinkTarget)");
    machine.make_symlink(local + R"(\Linked)", machine.host_path(local + R"(\LinkTarget)").string());
    auto orphan = candidate("gadget", "Gadget");
    orphan.record_state = ApplicationUninstallRecordState::OrphanedRegistration;
    // A value set beforehand shows that the refresh replaces the candidate's paths and does not
    // add to them.
    orphan.possible_related_paths = {"stale"};
    // Of six stored paths one survives. The second is the first again in other case with a
    // trailing backslash, so it merges. Deep\Nested is not directly under a root, Elsewhere is
    // outside the roots, Linked is a link, and Missing does not exist.
    ObservationDocument stored{3, {{orphan.application_id, "gadget", {}, "Gadget", {}, {},
                                    {local + R"(\Renamed Data)", local + R"(\RENAMED DATA\)", local + R"(\Deep\Nested)",
                                     machine.profile().text() + R"(\Elsewhere)", local + R"(\Linked)", local + R"(\Missing)"},
                                    42}}};
    ASSERT_TRUE(save_observation_document(document(), stored));
    std::vector<ApplicationUninstallCandidate> candidates{orphan};
    ASSERT_TRUE(refresh_observations(services(), candidates, {}));
    EXPECT_EQ(candidates[0].possible_related_paths, (std::vector<std::string>{local + R"(\Renamed Data)"}));
    // The orphan's stored entry is left as it was.
    EXPECT_EQ(load_observation_document(document()), stored);

    // An orphan without a stored entry ends up with no paths, and again the value set beforehand
    // is cleared.
    std::vector<ApplicationUninstallCandidate> unknown{candidate("nothing", "Nothing")};
    unknown[0].record_state = ApplicationUninstallRecordState::OrphanedRegistration;
    unknown[0].possible_related_paths = {"stale"};
    ASSERT_TRUE(refresh_observations(services(), unknown, {}));
    EXPECT_TRUE(unknown[0].possible_related_paths.empty());
}

TEST_F(ObservationRefreshTest, LinksAreNeverCollectedAndCancellationWritesNothing) {
    machine.make_directory(local + R"(\Real)");
    machine.make_directory(machine.profile().text() + R"(\Target)");
    // The link bears the name of a candidate below and points to a real folder, so following it
    // would both collect it and match it.
    machine.make_symlink(local + R"(\Gizmo)", machine.host_path(machine.profile().text() + R"(\Target)").string());
    machine.write_file(local + R"(\file.txt)", "x");
    const std::vector<WindowsPath> roots{WindowsPath(local)};
    auto collection = collect_related_directories(quillfern::tests::windows_ports().scans, *quillfern::platform::win32::files(), roots, {});
    ASSERT_TRUE(collection);
    // Makes sure that something was collected; otherwise the loop below would pass on an empty
    // list.
    EXPECT_TRUE(std::ranges::any_of(collection->directories, [](const auto& directory) { return directory.name_key == "real"; }));
    for (const auto& directory : collection->directories) {
        EXPECT_NE(directory.name_key, "gizmo");
        // The key that file.txt would have: the dot is dropped like other separators. Plain files
        // are not collected.
        EXPECT_NE(directory.name_key, "filetxt");
    }
    EXPECT_EQ(collection->native_root_count, 1u);

    std::vector<ApplicationUninstallCandidate> candidates{candidate("a", "Gizmo"), candidate("b", "Real")};
    // The callback asks for cancellation from the first check on. The candidates include one with
    // a matching folder, so without it there would be something to save.
    auto cancelled = refresh_observations(services(), candidates, [] { return true; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "operation cancelled");
    EXPECT_FALSE(std::filesystem::exists(document()));
}

TEST_F(ObservationRefreshTest, WritesAnEmptyDocumentAndCreatesTheDataFolder) {
    // With no candidates the refresh still writes a valid document, so a later load finds version
    // 3 and not the 0 of an absent file.
    std::vector<ApplicationUninstallCandidate> none;
    auto refreshed = refresh_observations(services(), none, {});
    ASSERT_TRUE(refreshed);
    std::ifstream in(document());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"schemaVersion":3,"entries":[]})");
}

}  // namespace

}  // namespace uninstall_observations_test
