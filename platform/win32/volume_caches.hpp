#pragma once
// The disk clean-up handler facility of the seam: COM in the calling thread (CoInitializeEx with
// COINIT_MULTITHREADED, CoUninitialize) and the in-process clean-up handler classes
// (CoCreateInstance with CLSCTX_INPROC_SERVER for IEmptyVolumeCache; QueryInterface for
// IEmptyVolumeCache2). A handler calls back through IEmptyVolumeCacheCallBack, which the caller
// implements; the handler may call it from any thread. Returned strings (display name,
// description, button text) and flags are not modelled: callers do not use them.
//
// On this machine (platform/win32/emulated/emulated_volume_caches.hpp) the document's
// "volumeCacheHandlers" section maps class ids to emulated handlers.
#include "platform/win32/registry.hpp"
#include "platform/win32/system_folders.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace quillfern::platform::win32 {

namespace hresult {
inline constexpr HResult s_ok = 0;
inline constexpr HResult s_false = 1;
inline constexpr HResult e_abort = static_cast<HResult>(0x80004004u);
inline constexpr HResult e_accessdenied = static_cast<HResult>(0x80070005u);
inline constexpr HResult e_pointer = static_cast<HResult>(0x80004003u);
inline constexpr HResult e_nointerface = static_cast<HResult>(0x80004002u);
inline constexpr HResult e_fail = static_cast<HResult>(0x80004005u);
inline constexpr HResult rpc_e_changed_mode = static_cast<HResult>(0x80010106u);
inline constexpr HResult regdb_e_classnotreg = static_cast<HResult>(0x80040154u);
inline constexpr HResult file_not_found = static_cast<HResult>(0x80070002u);  // HRESULT_FROM_WIN32(2)
inline constexpr HResult path_not_found = static_cast<HResult>(0x80070003u);  // HRESULT_FROM_WIN32(3)
constexpr bool failed(HResult value) { return value < 0; }
}  // namespace hresult

// IEmptyVolumeCacheCallBack, implemented by the caller; agile.
class EmptyVolumeCacheCallBack {
public:
    virtual ~EmptyVolumeCacheCallBack() = default;
    virtual HResult scan_progress(std::uint64_t space_used, std::uint32_t flags) = 0;
    virtual HResult purge_progress(std::uint64_t space_freed, std::uint64_t space_to_free, std::uint32_t flags) = 0;
};

// IEmptyVolumeCache (and IEmptyVolumeCache2 where the object has it); released when destroyed.
class EmptyVolumeCache {
public:
    virtual ~EmptyVolumeCache() = default;
    // QueryInterface for IEmptyVolumeCache2.
    virtual bool has_initialize_ex() const = 0;
    // IEmptyVolumeCache2::InitializeEx(key, volume, key name, ...).
    virtual HResult initialize_ex(const RegistryKey& key, const std::string& volume, const std::string& key_name) = 0;
    // IEmptyVolumeCache::Initialize(key, volume, ...).
    virtual HResult initialize(const RegistryKey& key, const std::string& volume) = 0;
    virtual HResult get_space_used(std::uint64_t& space_used, const std::shared_ptr<EmptyVolumeCacheCallBack>& callback) = 0;
    virtual HResult purge(std::uint64_t space_to_free, const std::shared_ptr<EmptyVolumeCacheCallBack>& callback) = 0;
    virtual HResult deactivate() = 0;
};

// A class id in its braced upper-case text form: {8FCE5227-04DA-11D1-A004-00805F8ABE06}.
struct ClassId {
    std::string text;
};

class VolumeCaches {
public:
    virtual ~VolumeCaches() = default;
    // CoInitializeEx(NULL, COINIT_MULTITHREADED) on the calling thread: S_OK, S_FALSE (already
    // initialised; still owes an uninitialise), RPC_E_CHANGED_MODE or another failure.
    virtual HResult co_initialize_ex() = 0;
    virtual void co_uninitialize() = 0;
    // CoCreateInstance(class, NULL, CLSCTX_INPROC_SERVER, IID_IEmptyVolumeCache). A success with
    // no object is a null pointer, as Windows can hand back.
    virtual std::expected<std::unique_ptr<EmptyVolumeCache>, HResult> create_instance(const ClassId& class_id) = 0;
};

// The current machine's handler facility (created for the installed machine on first use).
std::shared_ptr<VolumeCaches> volume_caches();

}  // namespace quillfern::platform::win32
