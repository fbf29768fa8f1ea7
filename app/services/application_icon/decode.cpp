/*
 * Turns pending icon requests into PNG bytes with a single PowerShell run. decode_icons serialises
 * the requests to JSON, feeds them to the embedded script, and passes the captured output through
 * parse_decode_output and collect_decoded_icons. Parsing is strict, so one malformed result
 * rejects the whole output, while a well-formed result with unusable picture data is dropped on
 * its own. Failures reach the caller as an empty or smaller map and, for some of them, as a
 * warning in the log.
 */
#include "app/services/application_icon/decode.hpp"

#include "core/shared/base64.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/command/controlled.hpp"
#include "platform/file_icon/png.hpp"
#include "platform/windows/powershell.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::app::services::application_icon {

namespace controlled = platform::command::controlled;

namespace {

// Each request has its own try and catch, so a source that cannot be drawn is left out and the
// answer may hold fewer results than requests; a result therefore repeats its source for matching.
// The size argument packs two icon sizes into one number, 256 in the low word for the large icon
// and 32 in the high word for the small one, giving 2097408. ConvertTo-Json takes the list through
// -InputObject because piping would unroll it, and a single result would then not be the array
// that ResultReader demands.
constexpr std::string_view script = R"PS(
$ErrorActionPreference = 'Stop'
$utf8 = New-Object System.Text.UTF8Encoding $false
[Console]::InputEncoding = $utf8
[Console]::OutputEncoding = $utf8
Add-Type -AssemblyName System.Drawing
Add-Type -TypeDefinition @"
using System;
using System.Runtime.InteropServices;
public static class QuillfernShellIcon {
    [DllImport("shell32.dll", CharSet = CharSet.Unicode)]
    public static extern int SHDefExtractIcon(string pszIconFile, int iIndex, uint uFlags, out IntPtr phiconLarge, out IntPtr phiconSmall, uint nIconSize);
    [DllImport("user32.dll")]
    public static extern bool DestroyIcon(IntPtr hIcon);
}
"@
$requests = [Console]::In.ReadToEnd() | ConvertFrom-Json
$results = @()
foreach ($item in @($requests)) {
    try {
        $background = [System.Drawing.Color]::Transparent
        if ($item.background -and $item.background -ne 'transparent') {
            $background = [System.Drawing.ColorTranslator]::FromHtml($item.background)
        }
        $image = $null
        $extension = [System.IO.Path]::GetExtension($item.source).ToLowerInvariant()
        if ($extension -eq '.png' -or $extension -eq '.jpg' -or $extension -eq '.jpeg') {
            $image = [System.Drawing.Image]::FromFile($item.source)
        } else {
            $large = [IntPtr]::Zero
            $small = [IntPtr]::Zero
            try {
                $status = [QuillfernShellIcon]::SHDefExtractIcon($item.source, 0, 0, [ref]$large, [ref]$small, ((32 -shl 16) -bor 256))
                if ($status -eq 0 -and $large -ne [IntPtr]::Zero) {
                    $icon = [System.Drawing.Icon]::FromHandle($large).Clone()
                    $image = $icon.ToBitmap()
                    $icon.Dispose()
                }
            } finally {
                if ($large -ne [IntPtr]::Zero) { [void][QuillfernShellIcon]::DestroyIcon($large) }
                if ($small -ne [IntPtr]::Zero) { [void][QuillfernShellIcon]::DestroyIcon($small) }
            }
        }
        if ($null -eq $image) { continue }
        $bitmap = New-Object System.Drawing.Bitmap 128, 128
        $graphics = [System.Drawing.Graphics]::FromImage($bitmap)
        $graphics.Clear($background)
        $graphics.InterpolationMode = [System.Drawing.Drawing2D.InterpolationMode]::HighQualityBicubic
        $graphics.PixelOffsetMode = [System.Drawing.Drawing2D.PixelOffsetMode]::HighQuality
        $graphics.SmoothingMode = [System.Drawing.Drawing2D.SmoothingMode]::HighQuality
        $graphics.DrawImage($image, 0, 0, 128, 128)
        $graphics.Dispose()
        $image.Dispose()
        $stream = New-Object System.IO.MemoryStream
        $bitmap.Save($stream, [System.Drawing.Imaging.ImageFormat]::Png)
        $bitmap.Dispose()
        $results += [PSCustomObject]@{ source = $item.source; data = [Convert]::ToBase64String($stream.ToArray()) }
        $stream.Dispose()
    } catch {
        continue
    }
}
ConvertTo-Json -InputObject $results -Compress
)PS";

constexpr std::string_view command_id = "application-icons.decode";

// Builds the result list from SAX events: an array of objects, "source" and "data" strings once
// each, other keys (with whatever value) ignored.
class ResultReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::vector<IconDecodeResult> results;
    std::string error;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& value) override {
        if (depth_ < 2) return fail("a result is not an object");
        // Only a string at depth 2 is a field of the result; one deeper down belongs to the value
        // of an ignored key.
        if (depth_ == 2) {
            if (pending_ == Key::Source) source_ = value;
            if (pending_ == Key::Data) data_ = value;
        }
        return true;
    }
    bool start_object(std::size_t) override {
        if (depth_ == 0) return fail("the output is not an array");
        // Moving the strings out in end_object leaves both optionals engaged, so without this
        // reset the next result would fail as having duplicate fields.
        if (depth_ == 1) {
            source_.reset();
            data_.reset();
        } else if (depth_ == 2 && pending_ != Key::Other) {
            return fail("a result field is not a string");
        }
        ++depth_;
        return true;
    }
    bool end_object() override {
        // Objects nested under ignored keys close here too, at depth 3 or more; only the close at
        // depth 2 completes a result.
        if (depth_ == 2) {
            if (!source_) return fail("missing field `source`");
            if (!data_) return fail("missing field `data`");
            results.push_back({std::move(*source_), std::move(*data_)});
        }
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 1) return fail("a result is not an object");
        if (depth_ == 2 && pending_ != Key::Other) return fail("a result field is not a string");
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        // Keys inside an ignored value must not change pending_. It stays Other until the result's
        // own next key, which lets the whole nested value pass.
        if (depth_ != 2) return true;
        if (name == "source") {
            if (source_) return fail("duplicate field `source`");
            pending_ = Key::Source;
        } else if (name == "data") {
            if (data_) return fail("duplicate field `data`");
            pending_ = Key::Data;
        } else {
            pending_ = Key::Other;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) override {
        return fail(failure.what());
    }

private:
    enum class Key { Source, Data, Other };
    bool scalar() {
        if (depth_ == 0) return fail("the output is not an array");
        if (depth_ == 1) return fail("a result is not an object");
        if (depth_ == 2 && pending_ != Key::Other) return fail("a result field is not a string");
        return true;
    }
    bool fail(std::string text) {
        // The first message wins, and returning false makes the parser stop.
        if (error.empty()) error = std::move(text);
        return false;
    }
    // Number of open containers: 0 before the outer array, 1 inside it, 2 inside a result object,
    // 3 or more inside the value of an ignored key.
    int depth_ = 0;
    Key pending_ = Key::Other;
    std::optional<std::string> source_;
    std::optional<std::string> data_;
};

// Empty when the PowerShell path cannot be determined; decode_icons then returns without starting
// a process or logging.
std::optional<controlled::ExecutableIdentity> pinned_powershell() {
    auto path = platform::windows::powershell_executable_path();
    if (!path) return std::nullopt;
    return controlled::capture_executable_identity(*path);
}

}  // namespace

std::string_view icon_decode_script() { return script; }

std::string decode_request_json(const std::vector<PendingIconDecode>& pending) {
    nlohmann::ordered_json requests = nlohmann::ordered_json::array();
    for (const auto& entry : pending) {
        nlohmann::ordered_json item;
        // JSON strings have to be UTF-8, so any other source is converted with loss. The script
        // echoes the text sent here, and that text becomes the key in DecodedIcons.
        item["source"] = core::shared::unicode::is_valid_utf8(entry.source) ? entry.source : core::filesystem::WindowsPath(entry.source).to_utf8_lossy();
        item["background"] = entry.background ? nlohmann::ordered_json(*entry.background) : nlohmann::ordered_json(nullptr);
        requests.push_back(std::move(item));
    }
    // The output is compact and keeps non-ASCII characters unescaped. The replace handler
    // substitutes invalid bytes, which could still occur in a background because it is not checked
    // above; the default handler would throw.
    return requests.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::vector<IconDecodeResult>, std::string> parse_decode_output(std::string_view output) {
    ResultReader reader;
    // The last argument makes the parser require the end of input after the array, so extra text
    // printed behind it is an error.
    const bool parsed = nlohmann::json::sax_parse(output, &reader, nlohmann::json::input_format_t::json, true);
    if (!parsed || !reader.error.empty()) return std::unexpected(reader.error.empty() ? std::string("invalid output") : reader.error);
    return std::move(reader.results);
}

DecodedIcons collect_decoded_icons(const std::vector<IconDecodeResult>& results) {
    DecodedIcons decoded;
    for (const auto& result : results) {
        auto bytes = core::shared::base64::decode(result.data);
        // The PNG signature is 8 bytes long, so shorter data cannot qualify. A skipped result
        // simply has no entry in the map.
        if (!bytes || bytes->size() < 8 || bytes->size() > largest_decoded_icon || !platform::file_icon::has_png_signature(*bytes)) continue;
        decoded.insert_or_assign(result.source, std::move(*bytes));
    }
    return decoded;
}

DecodedIcons decode_icons(const std::vector<PendingIconDecode>& pending, const DecodeLimits& limits) {
    if (pending.empty()) return {};
    auto pinned = pinned_powershell();
    if (!pinned) return {};
    const std::string input = decode_request_json(pending);
    const std::vector<std::string> arguments{"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
    // With the default limits, standard output may reach 100,663,296 bytes. A picture of the
    // largest accepted size takes 2,796,204 Base64 characters, so about 35 of those fit in one
    // run.
    const controlled::ControlledCommandLimits run_limits{limits.max_stdout_bytes, limits.max_stderr_bytes, limits.timeout};
    // A default stop_token can never be triggered, so the run cannot be cancelled from here and
    // depends on its limits to end it early.
    auto run = controlled::run_with_input(command_id, *pinned, arguments, controlled::EnvironmentPolicy::Inherit, run_limits,
                                          std::stop_token{}, input);
    if (!run) {
        // A run cut short by its bounds is worth a record; one that never started says nothing new.
        if (run.error() == controlled::ControlledCommandError::TimedOut ||
            run.error() == controlled::ControlledCommandError::OutputLimitExceeded)
            core::log::warn(windows_log_target, "application_icon_decode_failed reason={} requested={}",
                            controlled::controlled_command_error_name(run.error()), pending.size());
        return {};
    }
    if (run->exit_code != 0) {
        core::log::warn(windows_log_target, "application_icon_decode_failed reason=process_exit requested={} status=Some({}) stdout_bytes={} stderr_bytes={}",
                        pending.size(), run->exit_code, run->stdout_bytes.size(), run->stderr_bytes);
        return {};
    }
    // This view borrows the buffer held by run, which must stay alive until parsing has copied the
    // strings out.
    const std::string_view output(reinterpret_cast<const char*>(run->stdout_bytes.data()), run->stdout_bytes.size());
    auto results = parse_decode_output(output);
    if (!results) {
        core::log::warn(windows_log_target, "application_icon_decode_failed reason=invalid_output requested={} stdout_bytes={} stderr_bytes={} error={}",
                        pending.size(), run->stdout_bytes.size(), run->stderr_bytes, results.error());
        return {};
    }
    DecodedIcons decoded = collect_decoded_icons(*results);
    // Text on standard error together with exit code 0 does not discard the pictures; the warning
    // records how many sources were resolved.
    if (run->stderr_bytes > 0)
        core::log::warn(windows_log_target, "application_icon_decode_limited reason=script_stderr requested={} resolved={} stderr_bytes={}",
                        pending.size(), decoded.size(), run->stderr_bytes);
    return decoded;
}

ApplicationIcon png_data_url(std::string requested, std::span<const std::uint8_t> png) {
    return {std::move(requested), "data:image/png;base64," + core::shared::base64::encode(png)};
}

}  // namespace quillfern::app::services::application_icon
