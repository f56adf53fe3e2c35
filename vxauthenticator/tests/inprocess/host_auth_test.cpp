// The host's "auth" request end to end inside one process: the request
// reader, the action record, the dialogs library and the token library run
// as in the program, against a private reader service holding the simulated
// key and the simulated front end. The dialogs are answered through the
// dialogs library's hook, as the user would answer them; the browser's side
// is the request frame on the host's input and the reply frame on its output.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../host_test_support.h"
#include "DialogsLibrary.h"
#include "ProcessFunctions.h"
#include "dialogs/DialogHook.h"
#include "vxtoken_gui/DialogNames.h"
#include "dialogs/PluginWindow.h"
#include "e2e_rig.h"
#include "host/Action.h"
#include "nm/NativeMessaging.h"
#include "qt_test_app.h"

namespace {

using namespace std::chrono_literals;
namespace Names = VEXLOR::DialogNames;

constexpr char kTicket[] = "Shop:p:0000002a";

std::optional<std::string> noLauncher(const std::string &) { return std::nullopt; }

// Answers the confirmation with OK and the code entry with the key's code,
// and keeps the names of the windows shown, in order.
class DialogAnswers {
public:
    DialogAnswers()
    {
        VEXLOR::setDialogShownHook([this](VEXLOR::BaseMacDialog &, VEXLOR::PluginWindow &window) {
            const std::string name = window.objectName().toStdString();
            {
                std::lock_guard<std::mutex> guard(lock_);
                shown_.push_back(name);
            }
            if (name == Names::kPasswordDialog)
                VEXLOR::DialogDriver::typeText(window, Names::kCodeField, QString::fromUtf8(guie2e::kCode));
            VEXLOR::DialogDriver::pressOk(window);
        });
    }
    ~DialogAnswers() { VEXLOR::setDialogShownHook({}); }
    DialogAnswers(const DialogAnswers &) = delete;
    DialogAnswers &operator=(const DialogAnswers &) = delete;

    std::vector<std::string> shown()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return shown_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> shown_;
};

TEST(HostAuthInProcess, AuthRequestIsAnsweredWithTheNewTicket)
{
    pcsctest::runIsolated([] {
        guie2e::Rig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        guitest::ensureQtApplication();
        DialogAnswers answers;

        std::istringstream in(frame(std::string(R"({"command":"auth","title":"Shop","ticket":")") + kTicket + "\"}"));
        std::ostringstream out;
        ASSERT_EQ(nm_init_streams(&in, &out), 0);
        std::string origin = kOrigin;
        char program[] = "vxauthenticator";
        char *argv[] = {program, origin.data(), nullptr};

        DialogsLibrary dialogs;
        ActionPtr action = vexlor_action(2, argv, quit, create_thread, show_error, dialogs);
        ASSERT_TRUE(action) << "the task did not start";
        // The result ends the loop; the timer only keeps a lost result from
        // hanging the test.
        bool timedOut = false;
        QTimer::singleShot(60s, [&timedOut] {
            timedOut = true;
            QCoreApplication::quit();
        });
        QApplication::exec();
        vexlor_action_process_result_and_free(std::move(action), noLauncher);
        // Serves what the task's end posted to the main loop.
        ASSERT_TRUE(guitest::deliverPosted());
        ASSERT_FALSE(timedOut) << "no result within a minute\n" << rig.logs();

        const std::vector<std::string> sent = frames(out.str());
        ASSERT_EQ(sent.size(), 1u) << out.str();
        // The new ticket the front end wrote to the key, not the one given.
        const std::string prefix = R"({"code":200,"message":"Shop:)";
        EXPECT_EQ(sent[0].rfind(prefix, 0), 0u) << sent[0] << "\n" << rig.logs();
        EXPECT_EQ(sent[0].find(kTicket), std::string::npos) << sent[0];
        EXPECT_EQ(answers.shown(), (std::vector<std::string>{Names::kConfirmationDialog, Names::kPasswordDialog}));
    });
}

}  // namespace
