#pragma once
// The disk clean-up handlers of the emulated machine: the document's "volumeCacheHandlers"
// section maps class ids to emulated handler objects.
//
//   "volumeCacheHandlers": {
//     "coInitialize": 0,                          // HRESULT of CoInitializeEx (e.g. -2147417850, RPC_E_CHANGED_MODE)
//     "classes": {
//       "{11111111-2222-3333-4444-555555555555}": {"folder": "C:\\ProgramData\\Cache"},
//       "{AAAAAAAA-...}": {"script": {"create": 0, "initializeEx": true, "initialize": 0,
//                                     "getSpaceUsed": [{"hresult": 0, "size": 100}, {"hresult": 0, "size": 0}],
//                                     "purge": [0], "deactivate": 0, "callBack": true}}
//     }
//   }
//
// A folder handler measures the files below its folder (a missing folder answers 0x80070003) and
// purges by removing the entries inside it, never the folder, never following a link; it calls
// back once per file and stops with E_ABORT when the callback answers so. A scripted handler
// answers each call with the HRESULTs given: "getSpaceUsed" and "purge" are consumed one per call
// (the last repeats); with "callBack" it calls back once per call first and returns E_ABORT when
// the callback does. "create" fails CoCreateInstance (an unknown class: REGDB_E_CLASSNOTREG;
// "createNull": true hands back a success with no object). "initializeEx": false: the object has
// no IEmptyVolumeCache2. Numbers may be written as hexadecimal text ("0x80070005"); sizes up to
// 2^64 - 1. Each object records its calls in "calls" of the class entry when "recordCalls" is set.
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/volume_caches.hpp"

#include <memory>

namespace quillfern::platform::win32::emulated {

class EmulatedVolumeCaches final : public VolumeCaches {
public:
    explicit EmulatedVolumeCaches(std::shared_ptr<EmulatedFileSystem> files);

    HResult co_initialize_ex() override;
    void co_uninitialize() override;
    std::expected<std::unique_ptr<EmptyVolumeCache>, HResult> create_instance(const ClassId& class_id) override;

    // Apartment entries owed on the calling thread (tests check the balance).
    static int thread_apartment_depth();

private:
    std::shared_ptr<EmulatedFileSystem> files_;
};

}  // namespace quillfern::platform::win32::emulated
