// The AI model cleaner's preview on a sandbox machine: each provider's store found from the
// environment, the defaults and Jan's settings file; which entries of a store are candidates; the
// Ollama store as one candidate; running providers; and bad input (links, placeholders,
// relative variables, broken settings files, stores outside every drive).
#include "tests/platform/cleanup/ai_model_fixture.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/shared/log.hpp"

#include <gtest/gtest.h>

namespace ai_model_storage_test {

using namespace quillfern;
using namespace quillfern::core::cleanup::cleaners::ai_model_storage;
using core::cleanup::CleanupCandidate;
using core::cleanup::CleanupCandidateStatus;
using core::filesystem::WindowsPath;
using tests::AiModelStores;

namespace {

const std::string profile = R"(C:\Users\alice)";

std::vector<std::string> source_paths(const CleanupCandidate& candidate) {
    std::vector<std::string> paths;
    for (const auto& source : candidate.sources) paths.push_back(source.path);
    return paths;
}

}  // namespace

// One fixture store per provider, each with its recognised entries and decoys beside them: every
// provider lists exactly its own entries, largest first, and nothing else.
TEST_F(AiModelStores, EveryProviderListsItsOwnEntriesOnly) {
    const std::string p = profile;
    // Hugging Face: "models--" folders only.
    file(p + R"(\.cache\huggingface\hub\models--org--small\blobs\a)", 5);
    file(p + R"(\.cache\huggingface\hub\models--org--big\snapshots\b)", 50);
    file(p + R"(\.cache\huggingface\hub\datasets--org--d\x)", 9);
    file(p + R"(\.cache\huggingface\hub\version.txt)", 1);
    file(p + R"(\.cache\huggingface\hub\Models--org--case\x)", 1);
    // Whisper: ".pt" files, any letter case.
    file(p + R"(\.cache\whisper\base.PT)", 7);
    file(p + R"(\.cache\whisper\base.pt.part)", 7);
    file(p + R"(\.cache\whisper\.pt)", 7);
    file(p + R"(\.cache\whisper\pt)", 7);
    machine.make_directory(p + R"(\.cache\whisper\dir.pt)");
    // PyTorch checkpoints: every plain file, no folder.
    file(p + R"(\.cache\torch\hub\checkpoints\resnet.pth)", 11);
    file(p + R"(\.cache\torch\hub\checkpoints\nested\x.pth)", 11);
    // PyTorch hub repositories: folders holding hubconf.py.
    file(p + R"(\.cache\torch\hub\owner_repo_main\hubconf.py)", 3);
    file(p + R"(\.cache\torch\hub\other_repo\model.py)", 3);
    file(p + R"(\.cache\torch\hub\.hidden_repo\hubconf.py)", 3);
    // ModelScope: owner\model two levels down, below "models".
    file(p + R"(\.cache\modelscope\hub\models\qwen\tiny\w.bin)", 13);
    file(p + R"(\.cache\modelscope\hub\models\qwen\.temp\w.bin)", 13);
    file(p + R"(\.cache\modelscope\hub\models\.owner\m\w.bin)", 13);
    file(p + R"(\.cache\modelscope\hub\models\readme.md)", 13);
    // Keras: three extensions.
    file(p + R"(\.keras\models\a.h5)", 2);
    file(p + R"(\.keras\models\b.KERAS)", 2);
    file(p + R"(\.keras\models\c.hdf5)", 2);
    file(p + R"(\.keras\models\d.txt)", 2);
    // CLIP.
    file(p + R"(\.cache\clip\ViT-B-32.pt)", 17);
    // TensorFlow Hub in the temporary folder: exactly 40 hexadecimal digits.
    const std::string hex40 = "0123456789abcdefABCDEF0123456789abcdef01";
    file(p + R"(\AppData\Local\Temp\tfhub_modules\)" + hex40 + R"(\saved_model.pb)", 19);
    file(p + R"(\AppData\Local\Temp\tfhub_modules\)" + hex40.substr(0, 39) + R"(\saved_model.pb)", 19);
    file(p + R"(\AppData\Local\Temp\tfhub_modules\)" + hex40 + R"(0\saved_model.pb)", 19);
    file(p + R"(\AppData\Local\Temp\tfhub_modules\)" + hex40.substr(0, 39) + R"(g\saved_model.pb)", 19);
    file(p + R"(\AppData\Local\Temp\tfhub_modules\)" + std::string(40, 'e'), 19);  // a file with a 40-digit name
    // LM Studio: publisher\model.
    file(p + R"(\.lmstudio\models\publisher\model-GGUF\m.gguf)", 23);
    // Ollama: the store, measured by its two model folders, never by what else it holds.
    file(p + R"(\.ollama\models\blobs\sha256-1)", 29);
    file(p + R"(\.ollama\models\manifests\registry\library\m\latest)", 2);
    file(p + R"(\.ollama\models\keep.txt)", 4);
    // Coqui TTS: two prefixes.
    file(p + R"(\.local\share\tts\tts_models--en--ljspeech\model.pth)", 31);
    file(p + R"(\.local\share\tts\vocoder_models--en--hifigan\model.pth)", 31);
    file(p + R"(\.local\share\tts\speaker_models--x\model.pth)", 31);
    // GPT4All below the local application data.
    file(p + R"(\AppData\Local\nomic.ai\GPT4All\orca.gguf)", 37);
    file(p + R"(\AppData\Local\nomic.ai\GPT4All\orca.bin)", 37);
    // Jan's default data folder: every folder not beginning with ".".
    file(p + R"(\AppData\Roaming\Jan\data\models\llama3\model.json)", 41);
    file(p + R"(\AppData\Roaming\Jan\data\models\.cache\x)", 41);

    const auto results = run_preview();
    ASSERT_EQ(results.size(), 13u);
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected{
        {"special.ai-model-hugging-face", {p + R"(\.cache\huggingface\hub\models--org--big)", p + R"(\.cache\huggingface\hub\models--org--small)"}},
        {"special.ai-model-whisper", {p + R"(\.cache\whisper\base.PT)"}},
        {"special.ai-model-pytorch", {p + R"(\.cache\torch\hub\checkpoints\resnet.pth)"}},
        {"special.ai-cache-pytorch-hub-repositories", {p + R"(\.cache\torch\hub\owner_repo_main)"}},
        {"special.ai-model-modelscope", {p + R"(\.cache\modelscope\hub\models\qwen\tiny)"}},
        {"special.ai-model-keras", {p + R"(\.keras\models\a.h5)", p + R"(\.keras\models\b.KERAS)", p + R"(\.keras\models\c.hdf5)"}},
        {"special.ai-model-openai-clip", {p + R"(\.cache\clip\ViT-B-32.pt)"}},
        {"special.ai-model-tensorflow-hub", {p + R"(\AppData\Local\Temp\tfhub_modules\)" + hex40}},
        {"special.ai-model-lm-studio", {p + R"(\.lmstudio\models\publisher\model-GGUF)"}},
        {"special.ai-model-ollama", {p + R"(\.ollama\models)"}},
        {"special.ai-model-coqui-tts", {p + R"(\.local\share\tts\tts_models--en--ljspeech)", p + R"(\.local\share\tts\vocoder_models--en--hifigan)"}},
        {"special.ai-model-gpt4all", {p + R"(\AppData\Local\nomic.ai\GPT4All\orca.gguf)"}},
        {"special.ai-model-jan", {p + R"(\AppData\Roaming\Jan\data\models\llama3)"}},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& candidate = results[i];
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(candidate.rule_id, expected[i].first);
        EXPECT_EQ(candidate.status, CleanupCandidateStatus::Found);
        EXPECT_EQ(source_paths(candidate), expected[i].second);
        EXPECT_TRUE(candidate.selectable);
        EXPECT_EQ(candidate.source_count, expected[i].second.size());
        EXPECT_EQ(candidate.requires_app_close, i == 8 || i == 9 || i == 11 || i == 12);
        std::uint64_t bytes = 0;
        for (const auto& source : candidate.sources) bytes += source.bytes;
        EXPECT_EQ(candidate.bytes, bytes);
        EXPECT_EQ(stored_preview(candidate.rule_id)->size(), expected[i].second.size());
    }
    EXPECT_EQ(results[0].bytes, 55u);
    EXPECT_EQ(results[0].file_count, 2u);
    EXPECT_EQ(results[9].bytes, 31u);  // the unrelated file is no part of it
}

// Where each store is: variables in Windows form, used only when absolute; the next choice when
// a variable is relative (with its warning); the ModelScope suffix; Jan's settings file.
TEST_F(AiModelStores, StoreFoldersFollowTheEnvironmentAndJanSettings) {
    core::log::ScopedCapture capture;
    auto root_of = [&](std::string_view rule_id) { return model_roots(ports(), WindowsPath(profile), WindowsPath(R"(C:\Tmp)"), *find_provider(rule_id)); };
    const char* hf = "special.ai-model-hugging-face";

    EXPECT_EQ(root_of(hf), WindowsPath(profile + R"(\.cache\huggingface\hub)"));
    machine.set_environment("HF_HOME", R"(D:\hf)");
    EXPECT_EQ(root_of(hf), WindowsPath(R"(D:\hf\hub)"));
    machine.set_environment("HUGGINGFACE_HUB_CACHE", R"(D:\legacy)");
    EXPECT_EQ(root_of(hf), WindowsPath(R"(D:\legacy)"));
    machine.set_environment("HF_HUB_CACHE", R"(cache\hub)");
    EXPECT_EQ(root_of(hf), WindowsPath(R"(D:\legacy)"));
    EXPECT_EQ(capture->matching("ai_model_environment_path_ignored"),
              std::vector<std::string>{"ai_model_environment_path_ignored variable=HF_HUB_CACHE reason=notAbsolute"});
    machine.set_environment("HF_HUB_CACHE", R"(E:\hub)");
    EXPECT_EQ(root_of(hf), WindowsPath(R"(E:\hub)"));

    const char* modelscope = "special.ai-model-modelscope";
    EXPECT_EQ(root_of(modelscope), WindowsPath(profile + R"(\.cache\modelscope\hub\models)"));
    machine.set_environment("MODELSCOPE_CACHE", R"(D:\ms\Models)");
    EXPECT_EQ(root_of(modelscope), WindowsPath(R"(D:\ms\Models)"));
    machine.set_environment("MODELSCOPE_CACHE", R"(D:\ms\cache)");
    EXPECT_EQ(root_of(modelscope), WindowsPath(R"(D:\ms\cache\models)"));

    EXPECT_EQ(root_of("special.ai-model-tensorflow-hub"), WindowsPath(R"(C:\Tmp\tfhub_modules)"));
    machine.set_environment("TORCH_HOME", R"(D:\torch)");
    EXPECT_EQ(root_of("special.ai-model-pytorch"), WindowsPath(R"(D:\torch\hub\checkpoints)"));
    EXPECT_EQ(root_of("special.ai-cache-pytorch-hub-repositories"), WindowsPath(R"(D:\torch\hub)"));
    machine.set_environment("OLLAMA_MODELS", R"(D:\ollama)");
    EXPECT_EQ(root_of("special.ai-model-ollama"), WindowsPath(R"(D:\ollama)"));
    machine.set_environment("LOCALAPPDATA", R"(AppData\Local)");
    EXPECT_EQ(root_of("special.ai-model-gpt4all"), std::nullopt);

    // Jan: its settings file may move the data folder; a broken file means no store at all.
    const char* jan = "special.ai-model-jan";
    const std::string settings = profile + R"(\AppData\Roaming\Jan\settings.json)";
    const WindowsPath default_store(profile + R"(\AppData\Roaming\Jan\data\models)");
    struct JanCase {
        const char* label;
        std::optional<std::string> content;
        std::optional<WindowsPath> store;
        const char* warning;
    };
    const std::vector<JanCase> cases{
        {"no settings file", std::nullopt, default_store, nullptr},
        {"moved", R"({"data_folder": "D:\\jan-data", "theme": "dark"})", WindowsPath(R"(D:\jan-data\models)"), nullptr},
        {"not a string", R"({"data_folder": 42})", default_store, nullptr},
        {"not an object", R"([1, 2])", default_store, nullptr},
        {"no member", R"({"theme": "dark"})", default_store, nullptr},
        {"relative", R"({"data_folder": "jan-data"})", std::nullopt, "ai_model_jan_settings_ignored reason=notAbsolute"},
        {"not JSON", "data_folder = 1", std::nullopt, "ai_model_jan_settings_invalid"},
        {"duplicate key", R"({"data_folder": "D:\\a", "data_folder": "D:\\b"})", std::nullopt, "ai_model_jan_settings_invalid"},
        {"over its limit", R"({"data_folder": "D:\\a", "pad": ")" + std::string(jan_settings_limit_bytes, 'x') + "\"}", std::nullopt,
         "ai_model_jan_settings_unreadable"},
        {"not UTF-8", "{\"data_folder\": \"D:\\\\\xff\"}", std::nullopt, "ai_model_jan_settings_unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(machine.host_path(settings));
        if (c.content) machine.write_file(settings, *c.content);
        core::log::ScopedCapture jan_capture;
        EXPECT_EQ(root_of(jan), c.store);
        const auto warnings = jan_capture->matching("ai_model_jan_settings");
        if (c.warning == nullptr) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
        }
    }
}

// The preview's statuses for stores that are missing, outside every drive, links, placeholders,
// broken or empty; running providers; a scan without a process snapshot; cancellation.
TEST_F(AiModelStores, PreviewStatusesForBadAndSpecialStores) {
    const std::string p = profile;
    // Hugging Face's store is a link to a folder full of models: not followed.
    file(p + R"(\elsewhere\models--org--m\w.bin)", 5);
    machine.make_directory(p + R"(\.cache\huggingface)");
    machine.make_symlink(p + R"(\.cache\huggingface\hub)", machine.host_path(p + R"(\elsewhere)").string());
    // Whisper: a placeholder model file and a recalled one are no candidates.
    file(p + R"(\.cache\whisper\cloud.pt)", 5);
    file(p + R"(\.cache\whisper\recall.pt)", 5);
    namespace attr = core::filesystem::file_attribute;
    ASSERT_TRUE(machine.emulated().files().mark_attributes(p + R"(\.cache\whisper\cloud.pt)", attr::offline, attr::offline));
    ASSERT_TRUE(machine.emulated().files().mark_attributes(p + R"(\.cache\whisper\recall.pt)", attr::recall_on_data_access,
                                                           attr::recall_on_data_access));
    // ModelScope's variable points outside every drive.
    machine.set_environment("MODELSCOPE_CACHE", R"(Q:\modelscope)");
    // Ollama holds blobs only.
    file(p + R"(\.ollama\models\blobs\sha256-1)", 3);
    // LM Studio has a model and runs.
    file(p + R"(\.lmstudio\models\pub\m\x.gguf)", 3);
    // Jan's only model folder holds empty folders: it measures nothing and is dropped.
    machine.make_directory(p + R"(\AppData\Roaming\Jan\data\models\hollow\a\b)");
    machine.make_directory(p + R"(\AppData\Roaming\Jan\data\models\hollow\c)");
    running = {"lms.exe", "Jan.exe", "ollama.exe"};

    core::log::ScopedCapture capture;
    auto results = run_preview();
    auto by_id = [&](std::string_view id) -> const CleanupCandidate& {
        return *std::ranges::find(results, id, &CleanupCandidate::rule_id);
    };
    using S = CleanupCandidateStatus;
    EXPECT_EQ(by_id("special.ai-model-hugging-face").status, S::Limited);
    EXPECT_FALSE(by_id("special.ai-model-hugging-face").selectable);
    EXPECT_EQ(stored_preview("special.ai-model-hugging-face"), std::nullopt);
    EXPECT_EQ(by_id("special.ai-model-whisper").status, S::Clean);
    EXPECT_EQ(by_id("special.ai-model-modelscope").status, S::NotApplicable);
    EXPECT_FALSE(by_id("special.ai-model-modelscope").available);
    EXPECT_EQ(stored_preview("special.ai-model-modelscope"), std::vector<AiModelCandidate>{});
    EXPECT_EQ(by_id("special.ai-model-ollama").status, S::Limited);
    EXPECT_EQ(by_id("special.ai-model-lm-studio").status, S::RequiresClose);
    EXPECT_EQ(by_id("special.ai-model-lm-studio").running_processes, std::vector<std::string>{"lms"});
    EXPECT_TRUE(by_id("special.ai-model-lm-studio").selectable);
    EXPECT_EQ(by_id("special.ai-model-jan").status, S::Clean);  // running, but nothing to clean
    EXPECT_EQ(by_id("special.ai-model-jan").running_processes, (std::vector<std::string>{"Jan", "jan"}));
    EXPECT_EQ(by_id("special.ai-model-gpt4all").status, S::NotApplicable);
    const auto failures = capture->matching("ai_model_preview_failed");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_TRUE(failures[0].starts_with("ai_model_preview_failed provider_id=special.ai-model-hugging-face reason="));
    EXPECT_TRUE(failures[1].starts_with("ai_model_preview_failed provider_id=special.ai-model-ollama reason=ollamaModelRootStructureMismatch root=models#"))
        << failures[1];
    EXPECT_TRUE(machine.exists(p + R"(\elsewhere\models--org--m\w.bin)"));

    // Ollama running with a complete store: both spellings listed.
    file(p + R"(\.ollama\models\manifests\m)", 1);
    results = run_preview();
    EXPECT_EQ(by_id("special.ai-model-ollama").status, S::RequiresClose);
    EXPECT_EQ(by_id("special.ai-model-ollama").running_processes, (std::vector<std::string>{"Ollama", "ollama"}));
    // An empty Ollama store is clean, and so is one holding only other files (as a cleaned one does).
    std::filesystem::remove_all(machine.host_path(p + R"(\.ollama\models)"));
    machine.make_directory(p + R"(\.ollama\models)");
    results = run_preview();
    EXPECT_EQ(by_id("special.ai-model-ollama").status, S::Clean);
    file(p + R"(\.ollama\models\notes.txt)", 3);
    results = run_preview();
    EXPECT_EQ(by_id("special.ai-model-ollama").status, S::Clean);

    // Without a process snapshot the providers with applications cannot be judged.
    snapshot_fails = true;
    results = run_preview();
    EXPECT_EQ(by_id("special.ai-model-lm-studio").status, S::Limited);
    EXPECT_EQ(stored_preview("special.ai-model-lm-studio"), std::nullopt);
    EXPECT_EQ(by_id("special.ai-model-keras").status, S::NotApplicable);

    // Cancelled: every provider with a candidate stops at it.
    snapshot_fails = false;
    file(p + R"(\.cache\huggingface\real\models--a--b\w)", 1);
    machine.set_environment("HF_HUB_CACHE", p + R"(\.cache\huggingface\real)");
    core::log::ScopedCapture cancelled_capture;
    results = run_preview([] { return true; });
    EXPECT_EQ(by_id("special.ai-model-hugging-face").status, S::Limited);
    EXPECT_EQ(by_id("special.ai-model-lm-studio").status, S::Limited);
    EXPECT_EQ(by_id("special.ai-model-keras").status, S::NotApplicable);
    EXPECT_EQ(cancelled_capture->matching("ai_model_preview_failed provider_id=special.ai-model-hugging-face reason=cancelled").size(), 1u);
}

// A store folder the environment (or Jan's settings file) names is held to the check of a
// catalogue rule's root: a store that is or holds the profile, a drive root, the Windows folder, the
// application's own folder or the profile's protected content is refused and nothing in it is
// offered; a store a variable only places below such a folder (HF_HOME=C:\Users: C:\Users\hub) and
// an ordinary folder are offered as before.
TEST_F(AiModelStores, StoresTheEnvironmentNamesAreCheckedAsCatalogueRoots) {
    const std::string p = profile;
    const std::string application = p + R"(\AppData\Local\Quillfern)";
    machine.make_directory(application);
    const platform::windows::WindowsFilesAdapter with_application(
        [application] { return std::vector<WindowsPath>{WindowsPath(application)}; });
    auto guarded_ports = [&]() {
        auto base = ports();
        return AiModelPorts{base.files, with_application, base.environment, base.capture_processes};
    };
    // One recognised entry of the provider's kind in the store.
    auto plant = [&](const AiModelProvider& provider, const std::string& store) {
        switch (provider.entry_kind) {
            case AiModelEntryKind::PrefixedDirectory: file(store + R"(\models--org--m\w.bin)", 5); break;
            case AiModelEntryKind::AnyFile: file(store + R"(\w.pth)", 5); break;
            case AiModelEntryKind::MarkedDirectory: file(store + R"(\repo\hubconf.py)", 5); break;
            case AiModelEntryKind::OwnerModelDirectory: file(store + R"(\owner\model\w.bin)", 5); break;
            case AiModelEntryKind::HexNamedDirectory: file(store + R"(\0123456789abcdef0123456789abcdef01234567\s.pb)", 5); break;
            case AiModelEntryKind::OllamaStore:
                file(store + R"(\blobs\sha256-1)", 5);
                file(store + R"(\manifests\m)", 5);
                break;
            case AiModelEntryKind::ExtensionFile: file(store + R"(\m.gguf)", 5); break;
            case AiModelEntryKind::ModelDirectory: file(store + R"(\model\w.bin)", 5); break;
        }
    };
    // Where the variable's value is the store itself, every bad value is refused; where the store
    // is a folder below the value, only the values that put it inside a guarded folder are.
    struct Source {
        const char* variable;  // nullptr: Jan's settings file
        const char* rule_id;
        bool store_is_value;
    };
    const std::vector<Source> sources{
        {"HF_HUB_CACHE", "special.ai-model-hugging-face", true},
        {"HUGGINGFACE_HUB_CACHE", "special.ai-model-hugging-face", true},
        {"HF_HOME", "special.ai-model-hugging-face", false},
        {"TORCH_HOME", "special.ai-model-pytorch", false},
        {"TORCH_HOME", "special.ai-cache-pytorch-hub-repositories", false},
        {"MODELSCOPE_CACHE", "special.ai-model-modelscope", false},
        {"TFHUB_CACHE_DIR", "special.ai-model-tensorflow-hub", true},
        {"OLLAMA_MODELS", "special.ai-model-ollama", true},
        {nullptr, "special.ai-model-jan", false},
    };
    struct Value {
        std::string path;
        bool inside_guarded;  // the value is inside a folder no store may lie in
        bool ordinary;        // the value is an ordinary folder, a store there or below it is offered
    };
    const std::vector<Value> values{
        {R"(C:\Users)", false, false},     {p, false, false},        {R"(C:\)", false, false},
        {R"(C:\Windows)", true, false},    {application, true, false}, {p + R"(\.ssh)", true, false},
        {R"(C:\ModelStore)", false, true},
    };
    const std::string jan_settings = p + R"(\AppData\Roaming\Jan\settings.json)";
    for (const auto& source : sources) {
        const AiModelProvider& provider = *find_provider(source.rule_id);
        for (const auto& value : values) {
            SCOPED_TRACE(std::string(source.variable ? source.variable : "Jan data_folder") + "=" + value.path);
            if (source.variable) {
                machine.set_environment(source.variable, value.path);
            } else {
                std::string escaped;
                for (char c : value.path) escaped += c == '\\' ? std::string(R"(\\)") : std::string(1, c);
                machine.write_file(jan_settings, R"({"data_folder": ")" + escaped + R"("})");
            }
            const auto store = model_roots(guarded_ports(), WindowsPath(p), WindowsPath(p + R"(\AppData\Local\Temp)"), provider);
            ASSERT_TRUE(store.has_value());
            plant(provider, store->text());
            const bool offered = value.ordinary || (!source.store_is_value && !value.inside_guarded);

            const auto results = preview(guarded_ports(), {});
            const auto& result = *std::ranges::find(results, source.rule_id, &CleanupCandidate::rule_id);
            if (offered) {
                EXPECT_EQ(result.status, CleanupCandidateStatus::Found);
                EXPECT_FALSE(stored_preview(source.rule_id).value_or(std::vector<AiModelCandidate>{}).empty());
            } else {
                EXPECT_EQ(result.status, CleanupCandidateStatus::NotApplicable);
                EXPECT_TRUE(result.sources.empty());
                EXPECT_EQ(stored_preview(source.rule_id), std::vector<AiModelCandidate>{});
            }
            if (source.variable) {
                machine.set_environment(source.variable, std::nullopt);
            } else {
                std::filesystem::remove(machine.host_path(jan_settings));
            }
        }
    }
}

}  // namespace ai_model_storage_test
