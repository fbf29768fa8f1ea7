/*
 * Checks which base addresses the application accepts for its update and feedback services, and
 * where it takes them from. The first test feeds literal addresses to the classifier; the second
 * changes environment variables through a scoped guard and reads each service's address again. The
 * environment is shared by the whole process, so every change has to be undone before the next
 * check.
 */
#include "app/shell/service_urls.hpp"

#include "app/shell/updater.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace service_urls_test {

namespace {

using namespace quillfern::app::shell;

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedVariable {
public:
    // An empty optional removes the variable, while an empty string sets it to nothing; the tests
    // depend on the two being different.
    ScopedVariable(std::string_view name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string at once, because the pointer from getenv may stop
        // being valid when setenv or unsetenv runs.
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedVariable() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

TEST(ServiceUrls, HttpsAnywherePlainHttpOnlyToTheLoopbackAddress) {
    struct Case {
        const char* url;
        ServiceUrlKind kind;
    } cases[] = {
        {"https://updates.quillfern.app", ServiceUrlKind::Https},
        {"HTTPS://Updates.Example.org:8443/base", ServiceUrlKind::Https},
        {"http://127.0.0.1:8080", ServiceUrlKind::LoopbackHttp},
        {"http://localhost/base", ServiceUrlKind::LoopbackHttp},
        {"http://[::1]:9000/", ServiceUrlKind::LoopbackHttp},
        {"http://updates.example.org", ServiceUrlKind::Refused},
        // The host the client would reach is the one after the user information.
        {"http://127.0.0.1:80@updates.example.org/", ServiceUrlKind::Refused},
        {"http://localhost.example.org/", ServiceUrlKind::Refused},
        {"http://127.0.0.1.example.org/", ServiceUrlKind::Refused},
        {"ftp://127.0.0.1/", ServiceUrlKind::Refused},
        {"file:///etc/passwd", ServiceUrlKind::Refused},
        {"updates.example.org", ServiceUrlKind::Refused},
        {"https://", ServiceUrlKind::Refused},
        {"", ServiceUrlKind::Refused},
    };
    for (const auto& test : cases) EXPECT_EQ(service_url_kind(test.url), test.kind) << test.url;
}

TEST(ServiceUrls, TheEnvironmentOverridesTheBuildSetting) {
    struct Service {
        std::string_view variable;
        std::string (*base_url)();
    } services[] = {{update_base_url_variable, update_service_base_url},
                    {feedback_base_url_variable, feedback_service_base_url}};
    // Each service goes through three states: unset falls back to the build setting, which must be
    // https; a set value wins and loses its trailing slash; an empty value switches the service
    // off.
    for (const auto& service : services) {
        {
            ScopedVariable unset(service.variable, std::nullopt);
            EXPECT_EQ(service_url_kind(service.base_url()), ServiceUrlKind::Https) << service.base_url();
        }
        {
            ScopedVariable set(service.variable, "http://127.0.0.1:4567/");
            EXPECT_EQ(service.base_url(), "http://127.0.0.1:4567");
        }
        {
            ScopedVariable empty(service.variable, "");
            EXPECT_EQ(service.base_url(), "");  // no service
        }
    }
    ScopedVariable local(update_base_url_variable, "http://127.0.0.1:4567");
    EXPECT_EQ(UpdaterConfig::from_environment("1.0.8").endpoint_base, "http://127.0.0.1:4567");
}

}  // namespace

}  // namespace service_urls_test
