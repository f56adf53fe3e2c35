// What a finished operation reports: the new ticket only for a successful
// "auth", the message otherwise, nothing for a cancelled operation, and an
// empty text where the token library gave none.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vxsignin/operation_task.h"

namespace {

using vxsignin::TaskReport;

// The operation name, status and two C strings go into a VXTokenResult. report holds the expected
// outcome, where nullopt means nothing is reported.
struct ReportCase {
    const char *name;
    std::string operation;
    int status;
    const char *message;
    const char *ticket;
    std::optional<TaskReport> report;
};

void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.name; }

class TaskReportFromResult : public ::testing::TestWithParam<ReportCase> {};

TEST_P(TaskReportFromResult, CarriesTheTicketOrTheMessage)
{
    const ReportCase &c = GetParam();
    // Value-initialization zeroes every other field, so only status, message and ticket vary
    // between rows.
    VXTokenResult result{};
    result.status = c.status;
    // The const_cast is needed because the result holds plain char pointers. The literals must not
    // be written through.
    result.message = const_cast<char *>(c.message);
    result.ticket = const_cast<char *>(c.ticket);
    EXPECT_EQ(vxsignin::reportForResult(c.operation, result), c.report);
}

// Per these rows, status 590 gives nullopt for any operation. Only "auth" with status 200 reports
// the ticket; every other case reports the message. A null text becomes an empty string. For
// example, "auth" with status 603 reports the message even though a ticket is present.
INSTANTIATE_TEST_SUITE_P(
    Results, TaskReportFromResult,
    ::testing::Values(
        ReportCase{"AuthSuccessGivesTheNewTicket", "auth", 200, "OK", "Shop:0000002a:new",
                   TaskReport{200, "Shop:0000002a:new"}},
        ReportCase{"AuthSuccessWithoutTicket", "auth", 200, "OK", nullptr, TaskReport{200, ""}},
        ReportCase{"AuthDeclinedGivesTheMessage", "auth", 603, "User has cancelled the operation", "Shop:0000002a",
                   TaskReport{603, "User has cancelled the operation"}},
        ReportCase{"AuthFailureWithoutMessage", "auth", 503, nullptr, "Shop:0000002a", TaskReport{503, ""}},
        ReportCase{"OperationSuccessGivesTheMessage", "newkeyset", 200, "Key set added", "stray ticket",
                   TaskReport{200, "Key set added"}},
        ReportCase{"OperationWithoutMessage", "newkeyset", 200, nullptr, nullptr, TaskReport{200, ""}},
        // Only the exact name is the ticket authentication.
        ReportCase{"AuthInCapitals", "AUTH", 200, "OK", "ticket", TaskReport{200, "OK"}},
        ReportCase{"InvalidContext", "auth", -1, "Invalid VXToken context", nullptr,
                   TaskReport{-1, "Invalid VXToken context"}},
        ReportCase{"CancelledAuth", "auth", 590, "User has cancelled the operation", "Shop:0000002a", std::nullopt},
        ReportCase{"CancelledOperation", "newkeyset", 590, "User has cancelled the operation", nullptr, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
