/*
 * Checks how root templates such as ${local_app_data}/Vendor become Windows paths: on their own,
 * inside nested applicability probes, and as parents whose child folders are expanded into roots.
 * An in-memory environment supplies the variables, while the expansion tests list folders on a
 * sandbox machine. Expansion resolves the template, lists the parent, filters the children and
 * appends each suffix to those that remain. Errors are plain strings, to which some outer steps
 * add their own context. Tests that read the log must lower its threshold before the call and put
 * it back afterwards.
 */
#include "core/cleanup/rules/declarative_catalog.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>
#include <map>

namespace declarative_catalog_test {

using namespace quillfern::core::cleanup::rules;
using namespace quillfern::core::cleanup::rules::declarative_catalog;

namespace {

// An environment block as Windows keeps it: names compared ignoring case.
class Environment : public RootEnvironment {
public:
    // The default temp folder ends in a separator, which lets the tests see that joining a segment
    // does not double it.
    explicit Environment(std::map<std::string, std::string> variables, std::string temp = "C:\\Users\\a\\AppData\\Local\\Temp\\")
        : temp_(std::move(temp)) {
        // Names are folded to lower case here and again on lookup, so both sides must use the same
        // folding. If two names differ only in case, the later one in map order replaces the
        // earlier.
        for (auto& [name, value] : variables) variables_[quillfern::core::shared::unicode::ascii_lower(name)] = value;
    }
    // A variable that is not set gives no value, while one set to nothing gives an empty string.
    // The resolver refuses both for the home folder, and the tests try each.
    std::optional<std::string> variable(std::string_view name) const override {
        auto found = variables_.find(quillfern::core::shared::unicode::ascii_lower(name));
        if (found == variables_.end()) return std::nullopt;
        return found->second;
    }
    quillfern::core::filesystem::WindowsPath temp_directory() const override { return temp_; }

private:
    std::map<std::string, std::string> variables_;
    std::string temp_;
};

// The names are in mixed case, so LocalAppData is found only if lookup ignores case. The tests
// that create a SandboxMachine under the same name hide this map within their own scope.
const std::map<std::string, std::string> machine{
    {"USERPROFILE", "C:\\Users\\a"},       {"LocalAppData", "C:\\Users\\a\\AppData\\Local"},
    {"APPDATA", "C:\\Users\\a\\AppData\\Roaming"}, {"SYSTEMROOT", "C:\\Windows"},
    {"ProgramFiles", "C:\\Program Files"}, {"PROGRAMDATA", "\\\\?\\C:\\ProgramData"},
};

// Returns a changed copy, leaving the shared map alone. The old entry is removed ignoring case
// first, because the map itself is case-sensitive: setting LOCALAPPDATA would otherwise leave
// LocalAppData beside it as a second entry. Passing no value just removes the variable.
std::map<std::string, std::string> machine_with(std::string name, std::optional<std::string> value) {
    auto out = machine;
    std::erase_if(out, [&](const auto& entry) { return quillfern::core::shared::unicode::ascii_iequals(entry.first, name); });
    if (value) out[name] = *value;
    return out;
}

}  // namespace

TEST(RootTemplateResolution, VariablesFromTheEnvironment) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> variables;
        std::string template_text;
        std::string outcome;  // the path or the message
    };
    const std::vector<Case> cases{
        {"home alone", machine, "${home}", "C:\\Users\\a"},
        {"segments appended", machine, "${local_app_data}/Google/Chrome/User Data", "C:\\Users\\a\\AppData\\Local\\Google\\Chrome\\User Data"},
        {"temp keeps its one separator", machine, "${temp}/x", "C:\\Users\\a\\AppData\\Local\\Temp\\x"},
        {"temp alone", machine, "${temp}", "C:\\Users\\a\\AppData\\Local\\Temp\\"},
        {"names ignore case", machine, "${system_root}/Temp", "C:\\Windows\\Temp"},
        {"extended-length base", machine, "${program_data}/Microsoft", "\\\\?\\C:\\ProgramData\\Microsoft"},
        {"roaming", machine, "${roaming_app_data}/Code", "C:\\Users\\a\\AppData\\Roaming\\Code"},
        {"program files", machine_with("ProgramFiles", "D:\\Apps\\"), "${program_files}/Vendor", "D:\\Apps\\Vendor"},
        {"home missing", machine_with("USERPROFILE", std::nullopt), "${home}/x", "failed to resolve the current user's home directory"},
        {"home relative", machine_with("USERPROFILE", "profile"), "${home}", "failed to resolve the current user's home directory"},
        {"home drive-relative", machine_with("USERPROFILE", "C:profile"), "${home}", "failed to resolve the current user's home directory"},
        {"home empty", machine_with("USERPROFILE", ""), "${home}", "failed to resolve the current user's home directory"},
        {"local application data missing", machine_with("LOCALAPPDATA", std::nullopt), "${local_app_data}/x",
         "failed to resolve controlled system path variable LOCALAPPDATA"},
        {"program data drive-relative", machine_with("PROGRAMDATA", "C:temp"), "${program_data}",
         "failed to resolve controlled system path variable PROGRAMDATA"},
        {"rooted without a drive", machine_with("APPDATA", "\\Users\\a"), "${roaming_app_data}",
         "failed to resolve controlled system path variable APPDATA"},
        {"macOS variable", machine, "${user_library}/Caches", "variable ${user_library} is not available on Windows"},
        {"malformed template", machine, "${home}/a/", "root template contains an invalid path segment: ${home}/a/"},
    };
    for (const auto& c : cases) {
        Environment environment(c.variables);
        auto resolved = resolve_root_template(environment, c.template_text);
        // Path and error are both text, so one column can expect either.
        EXPECT_EQ(resolved ? resolved->text() : resolved.error(), c.outcome) << c.name;
    }
    // Temp resolves with no variables set at all, as it comes from temp_directory and not from a
    // lookup by name.
    EXPECT_EQ(resolve_root_template(Environment({}), "${temp}")->text(), "C:\\Users\\a\\AppData\\Local\\Temp\\");
}

TEST(RootTemplateResolution, ProbePathsResolvedAtEveryDepth) {
    DeclarativeApplicabilitySource path_probe;
    path_probe.kind = ProbeKind::PathExists;
    path_probe.template_text = "${local_app_data}/Vendor";
    DeclarativeApplicabilitySource installed;
    installed.kind = ProbeKind::ApplicationInstalled;
    installed.values = {"Vendor.App"};
    // The last member of the initializer holds the child probes. The path probe sits inside
    // any-of, which sits inside not, so it is reached only if resolution descends through both.
    DeclarativeApplicabilitySource any_of{ProbeKind::AnyOf, "", "", {}, {}, {}, {installed, path_probe}};
    DeclarativeApplicabilitySource negated{ProbeKind::Not, "", "", {}, {}, {}, {any_of}};

    // The rule id takes no part in resolving; it appears in the error text, as the failing call
    // below shows.
    auto resolved = resolve_applicability_paths(Environment(machine), negated, "app.cache");
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    const auto& inner = resolved->items.at(0).items;
    // A probe without a path keeps its values unchanged, and the children keep their order.
    EXPECT_EQ(inner.at(0).values, std::vector<std::string>{"Vendor.App"});
    EXPECT_EQ(inner.at(1).path.text(), "C:\\Users\\a\\AppData\\Local\\Vendor");

    auto missing = resolve_applicability_paths(Environment(machine_with("LOCALAPPDATA", std::nullopt)), negated, "app.cache");
    // One unresolved path deep in the tree fails the whole probe. The message names the rule first
    // and then passes on the resolver's own text.
    EXPECT_EQ(missing.error(),
              "failed to resolve an applicability path for rule app.cache: failed to resolve controlled system path variable LOCALAPPDATA");
}

TEST(DynamicRootExpansion, PlainChildFoldersByNameAndPrefix) {
    quillfern::tests::SandboxMachine machine;
    const std::string parent = R"(C:\Users\alice\AppData\Local\Google\Chrome\User Data)";
    // Crashpad fits neither the names nor the prefix set below. Profile Cloud does fit the prefix,
    // so it can be left out only because of the attribute it is given later.
    for (auto name : {"Default", "Profile 1", "profile 2", "Crashpad", "Profile Cloud"}) machine.make_directory(parent + "\\" + name);
    // This file and the link after it also have names that fit the prefix; they must be dropped
    // for not being plain folders.
    machine.write_file(parent + "\\Profile 3", "not a folder");
    machine.make_symlink(parent + "\\Profile Link", (machine.host_path(parent) / "Default").string());
    namespace attr = quillfern::core::filesystem::file_attribute;
    // Marks the folder as one whose content is recalled when opened. Expansion treats it as a
    // placeholder and skips it.
    ASSERT_TRUE(machine.emulated().files().mark_attributes(parent + "\\Profile Cloud", attr::recall_on_open, attr::recall_on_open));
    Environment environment(std::map<std::string, std::string>{{"LOCALAPPDATA", R"(C:\Users\alice\AppData\Local)"}});

    DeclarativeRootSource root;
    root.template_text = "${local_app_data}/Google/Chrome/User Data";
    root.kind = DeclarativeRootKind::ChildDirectories;
    // Guest Profile and System Profile do not exist on this machine; a listed name without a
    // folder gives no root and no error.
    root.child_names = {"default", "Guest Profile", "System Profile"};
    root.child_prefixes = {"PROFILE "};
    // Each accepted child gets each suffix, so 3 folders and 2 suffixes make 6 roots. None of the
    // suffix folders was created, so the roots are built without checking that they exist.
    root.suffixes = {"Cache", "Service Worker/CacheStorage"};

    namespace qlog = quillfern::core::log;
    qlog::set_threshold(qlog::Level::Debug);
    qlog::ScopedCapture capture;
    auto roots = expand_root(*quillfern::core::filesystem::file_system(), environment, root);
    // Restored before the first assertion, since a failing ASSERT_TRUE returns from the test and
    // would leave the Debug threshold on for later ones.
    qlog::set_threshold(qlog::Level::Info);
    ASSERT_TRUE(roots.has_value()) << roots.error();
    std::vector<std::string> texts;
    for (const auto& path : *roots) texts.push_back(path.text());
    // The roots are grouped by child, with the suffixes in the order given. The folder's own
    // spelling is kept: "profile 2" stays in lower case although the prefix is in capitals.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         parent + "\\Default\\Cache", parent + "\\Default\\Service Worker\\CacheStorage",
                         parent + "\\Profile 1\\Cache", parent + "\\Profile 1\\Service Worker\\CacheStorage",
                         parent + "\\profile 2\\Cache", parent + "\\profile 2\\Service Worker\\CacheStorage"}));
    auto label = quillfern::core::filesystem::metadata::path_log_label(quillfern::core::filesystem::WindowsPath(parent));
    EXPECT_EQ(capture->matching("cleanup_dynamic_root_enumeration_started"),
              std::vector<std::string>{"cleanup_dynamic_root_enumeration_started root=" + label});
    auto finished = capture->matching("cleanup_dynamic_root_enumeration_finished");
    ASSERT_EQ(finished.size(), 1u);
    // The elapsed time differs between runs, so only the text before it is compared. The count is
    // of accepted folders, 3, and not of the 6 roots made from them.
    EXPECT_TRUE(finished[0].starts_with("cleanup_dynamic_root_enumeration_finished root=" + label + " child_count=3 elapsed_ms="))
        << finished[0];

    root.include_all_children = true;
    // With both lists empty, nothing but the include-all flag can accept a child.
    root.child_names.clear();
    root.child_prefixes.clear();
    root.suffixes = {"x"};
    EXPECT_EQ(expand_root(*quillfern::core::filesystem::file_system(), environment, root)->size(), 4u);  // every plain folder, no link, file or placeholder

    root.kind = DeclarativeRootKind::Static;
    // A static root is the resolved template itself: the suffix and the child settings still
    // present in the source are not applied to it.
    EXPECT_EQ(expand_root(*quillfern::core::filesystem::file_system(), environment, root)->at(0).text(), parent);
}

TEST(DynamicRootExpansion, MissingOrUnreadableParent) {
    quillfern::tests::SandboxMachine machine;
    Environment environment(std::map<std::string, std::string>{{"LOCALAPPDATA", R"(C:\Users\alice\AppData\Local)"}});
    DeclarativeRootSource root;
    root.template_text = "${local_app_data}/Vendor";
    root.kind = DeclarativeRootKind::ChildDirectories;
    root.include_all_children = true;
    root.suffixes = {"Cache"};

    namespace qlog = quillfern::core::log;
    qlog::set_threshold(qlog::Level::Debug);
    qlog::ScopedCapture capture;
    // Vendor has not been created yet. A missing parent is an ordinary result with no roots, and
    // the log then has a start event without a finish.
    auto missing = expand_root(*quillfern::core::filesystem::file_system(), environment, root);
    qlog::set_threshold(qlog::Level::Info);
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_TRUE(missing->empty());
    EXPECT_EQ(capture->matching("cleanup_dynamic_root_enumeration_started").size(), 1u);
    EXPECT_TRUE(capture->matching("cleanup_dynamic_root_enumeration_finished").empty());

    const std::string parent = R"(C:\Users\alice\AppData\Local\Vendor)";
    machine.make_directory(parent + "\\App");
    using quillfern::platform::win32::emulated::FaultRule;
    // The parent now exists, so the injected error 5 on listing it is what fails. Unlike a missing
    // folder, a refused listing is reported as an error and not as an empty result.
    machine.faults().add(FaultRule::fail("list_directory", parent, 5));
    auto refused = expand_root(*quillfern::core::filesystem::file_system(), environment, root);
    auto label = quillfern::core::filesystem::metadata::path_log_label(quillfern::core::filesystem::WindowsPath(parent));
    EXPECT_EQ(refused.error(), "failed to enumerate dynamic root " + label + ": Access is denied. (os error 5)");

    // When the template cannot be resolved there is no parent to list, so the resolver's message
    // comes back without the enumeration text.
    EXPECT_EQ(expand_root(*quillfern::core::filesystem::file_system(), Environment({}), root).error(), "failed to resolve controlled system path variable LOCALAPPDATA");
}

TEST(DynamicRootExpansion, NameFilterIgnoresAsciiCaseOnly) {
    DeclarativeRootSource root;
    root.kind = DeclarativeRootKind::ChildDirectories;
    root.child_names = {"Default"};
    root.child_prefixes = {"Profile "};
    // A listed name must match in full, so Default2 fails, while a prefix must be there
    // completely, including its space, so "Profile" alone fails and "profile 7" passes.
    const std::pair<std::string_view, bool> names[] = {{"DEFAULT", true}, {"Default2", false}, {"profile 7", true},
                                                       {"Profile", false}, {"\xC3\x84rger", false}};
    for (const auto& [name, accepted] : names) EXPECT_EQ(accepts_child_directory(root, name), accepted) << name;
    // Every name starts with the empty prefix, so a single empty entry lets all children through.
    root.child_prefixes = {""};
    EXPECT_TRUE(accepts_child_directory(root, "anything"));
}

}  // namespace declarative_catalog_test
