// The operation task as the hosts start it: a background task of a real
// dialogs instance, which finds the instance's context itself.
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "signin_test_support.h"
#include "vxsignin/instance_task.h"
#include "vxtoken_gui.h"

namespace {

using namespace std::chrono_literals;
using vxsignin::HexText;
using vxsignin::OperationRequest;
using vxsignin::SigninHost;
using vxsignin::TaskReport;

// What a host's request object holds, and what its task gave back.
struct HostRequest {
    OperationRequest request;
    std::string protocol;
    std::string domain;
    SigninHost host = SigninHost::Plugin;
    void *task = nullptr;
    std::optional<TaskReport> report;
    std::promise<void> done;
};

// A host's background function in its smallest form.
void executeTask(vxtoken_gui_instance *instance, void *task, void *userData)
{
    auto *request = static_cast<HostRequest *>(userData);
    request->task = task;
    request->report = vxsignin::runOperationTaskOnInstance(instance, task, request->request,
                                                           {request->protocol, request->domain}, request->host);
    request->done.set_value();
}

struct InstanceCase {
    const char *name;
    std::string domain;
    std::optional<TaskReport> report;
    bool operationRuns;
};

void PrintTo(const InstanceCase &c, std::ostream *os) { *os << c.name; }

class InstanceTask : public ::testing::TestWithParam<InstanceCase> {};

TEST_P(InstanceTask, RunsOnTheInstancesContextWithTheTaskAsUserData)
{
    const InstanceCase &c = GetParam();
    signintest::Context ctx;
    int earlierUser = 0;
    vxtoken_setParam(ctx, VXTOKEN_PARAM_USER_DATA, &earlierUser);
    vxtoken_gui_instance *instance = vxtoken_gui_create_instance_from_context(&ctx.ctx);
    ASSERT_NE(instance, nullptr);

    VXTokenContext found = vxsignin::instanceContext(instance);
    EXPECT_EQ(found.data, ctx.ctx.data);
    EXPECT_EQ(found.refCount, ctx.ctx.refCount);
    EXPECT_EQ(found.magic, ctx.ctx.magic);

    HostRequest request;
    request.request.operation = "nosuchop";
    request.request.param = HexText{"0aFF"};
    // No error event, so no dialog: this test has no main loop.
    request.request.diagnostics = "html";
    request.request.firstKeyType = "tessivo";
    request.request.insertDialogText = "Insert your key";
    request.protocol = "https";
    request.domain = c.domain;
    std::future<void> done = request.done.get_future();
    ASSERT_EQ(vxtoken_gui_perform_background(instance, executeTask, &request), 0);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

    EXPECT_EQ(request.report, c.report);
    ASSERT_NE(request.task, nullptr);
    EXPECT_NE(request.task, &request);
    if (c.operationRuns) {
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_HTML_DIAGNOSTICS), 1);
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS), 0);
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_FIRST_KEY_TYPE), 0);
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_INSERT_DIALOG_TEXT), 0);
    } else {
        // Nothing of the page reached the token library.
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_HTML_DIAGNOSTICS), 0);
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS), 0);
    }
    // The dialogs library hands the task to the token library as user data
    // before the body runs; the operation (when it ran) did the same.
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_USER_DATA), reinterpret_cast<intptr_t>(request.task));

    EXPECT_EQ(vxtoken_gui_release_instance(instance), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, InstanceTask,
    ::testing::Values(InstanceCase{"ServicePage", std::string(vxsignin::kPrivilegedHostNames[0]),
                                   TaskReport{501, "Unknown operation"}, true},
                      InstanceCase{"ForeignPage", "example.com",
                                   TaskReport{500, "some request parameters are prohibited from this domain"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(InstanceTaskWithoutInstance, ReportsTheInvalidContext)
{
    VXTokenContext context = vxsignin::instanceContext(nullptr);
    EXPECT_EQ(context.data, nullptr);
    EXPECT_EQ(vxtoken_addRef(context), -1);

    OperationRequest request;
    request.operation = "auth";
    request.ticket = "Shop:0000002a";
    std::optional<TaskReport> report =
        vxsignin::runOperationTaskOnInstance(nullptr, nullptr, request, {"https", "example.com"}, SigninHost::Plugin);
    EXPECT_EQ(report, (TaskReport{-1, "Invalid VXToken context"}));
}

}  // namespace
