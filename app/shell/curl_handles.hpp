#pragma once
// The HTTP client's handles, owned: the one process-wide initialisation of libcurl and RAII owners
// of an easy handle, a MIME form and a header list. Include only from sources that use libcurl.
#include <curl/curl.h>

#include <memory>

namespace quillfern::app::shell::curl {

// Initialises libcurl once for the process (thread-safe); later calls do nothing.
inline void ensure_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)ready;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace quillfern::app::shell::curl
