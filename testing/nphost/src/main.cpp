// The test browser on the command line:
//   nphost PLUGIN.so --url URL [--window ID] [--get PROPERTY]
//          [--call METHOD [ARG...]] [--exec KEY=VALUE...] [--wait SECONDS]
//          [--confirm] [--code-stdin] [--cancel]
// --call hands the page's callback function as the argument after the given
// ones (authenticate TICKET, do_operation NAME, on_key_removed); --exec calls
// execute with a parameter object of the given keys and a callback. Prints
// "callback(CODE, "TEXT")" for each callback call, the property's value,
// or "exception: TEXT". Exit status 0 when the call was made and a callback
// came (or the property was read), 1 otherwise, 2 for a usage error.
// While waiting it answers the plug-in's dialogs as a user would: --confirm
// accepts a session confirmation, --code-stdin types the access code read
// from the first line of standard input into the code prompt, --cancel
// cancels the first dialog that shows. Dialogs it does not answer stay up.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QWidget>

#include "nphost/Browser.h"
#include "nphost/Screen.h"

extern "C" void __lsan_do_leak_check(void) __attribute__((weak));

namespace {

int usage()
{
    fprintf(stderr,
            "usage: nphost PLUGIN --url URL [--window ID] [--get PROPERTY | --call METHOD [ARG...] | "
            "--exec KEY=VALUE...] [--wait SECONDS] [--confirm] [--code-stdin] [--cancel]\n");
    return 2;
}

// The user at the screen: what to answer to the dialogs that show.
struct Answers {
    bool confirm = false;
    bool cancel = false;
    std::string code;
    bool hasCode = false;

    // Answers the dialogs shown now (the names are the dialogs library's).
    void answerShown()
    {
        namespace screen = nphost::screen;
        if (cancel) {
            for (const char *name : {"InsertTokenDialog", "ConfirmationDialog", "PasswordDialog", "SetPasswordDialog",
                                     "ErrorMessageDialog", "MessageDialog"}) {
                if (QWidget *window = screen::findShown(name); window && screen::press(window, "cancelButton")) {
                    printf("dialog %s cancelled\n", name);
                    cancel = false;
                    return;
                }
            }
        }
        if (confirm) {
            if (QWidget *window = screen::findShown("ConfirmationDialog"); window && screen::press(window, "okButton"))
                printf("dialog ConfirmationDialog confirmed\n");
        }
        if (hasCode) {
            if (QWidget *window = screen::findShown("PasswordDialog");
                window && screen::typeInto(window, "codeField", code) && screen::press(window, "okButton"))
                printf("dialog PasswordDialog answered\n");
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    if (!getenv("QT_QPA_PLATFORM") && !getenv("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Kept to the end of the process: the offscreen platform leaves its
    // screen behind when the application object goes.
    static QApplication *app = new QApplication(argc, argv);
    (void)app;

    std::string plugin = argv[1], url, property, method;
    unsigned long window = 0;
    int waitSeconds = 130;
    bool exec = false;
    Answers answers;
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--url" && i + 1 < argc)
            url = argv[++i];
        else if (a == "--window" && i + 1 < argc)
            window = strtoul(argv[++i], nullptr, 0);
        else if (a == "--get" && i + 1 < argc)
            property = argv[++i];
        else if (a == "--wait" && i + 1 < argc)
            waitSeconds = atoi(argv[++i]);
        else if (a == "--call" && i + 1 < argc)
            method = argv[++i];
        else if (a == "--exec")
            exec = true;
        else if (a == "--confirm")
            answers.confirm = true;
        else if (a == "--cancel")
            answers.cancel = true;
        else if (a == "--code-stdin")
            answers.hasCode = static_cast<bool>(std::getline(std::cin, answers.code));
        else if (a.rfind("--", 0) == 0)
            return usage();
        else
            rest.push_back(a);
    }
    if (url.empty() || (property.empty() && method.empty() && !exec))
        return usage();

    int status = 1;
    {
        nphost::Browser browser;
        if (std::string error = browser.load(plugin); !error.empty()) {
            fprintf(stderr, "nphost: cannot load %s: %s\n", plugin.c_str(), error.c_str());
            return 1;
        }
        auto page = browser.newInstance(url);
        if (!page) {
            fprintf(stderr, "nphost: the plug-in refused the instance\n");
            return 1;
        }
        if (window)
            page->setWindow(reinterpret_cast<void *>(window));

        nphost::ObjectRef callback = nphost::ScriptObject::create(true);
        nphost::CallResult call;
        if (!property.empty()) {
            call = page->getProperty(property);
        } else if (exec) {
            nphost::ObjectRef params = nphost::ScriptObject::create();
            for (const std::string &pair : rest) {
                size_t equals = pair.find('=');
                if (equals == std::string::npos)
                    return usage();
                nphost::ScriptObject::set(params, pair.substr(0, equals), pair.substr(equals + 1));
            }
            nphost::ScriptObject::set(params, "callback", callback);
            call = page->invoke("execute", {params});
        } else {
            std::vector<nphost::Value> args(rest.begin(), rest.end());
            args.push_back(callback);
            call = page->invoke(method, args);
        }
        if (!call.ok) {
            printf("exception: %s\n", call.exception.c_str());
        } else if (!property.empty()) {
            printf("%s\n", nphost::describe(call.value).c_str());
            status = 0;
        } else {
            bool called = browser.runUntil(
                [&] {
                    answers.answerShown();
                    return !nphost::ScriptObject::calls(callback).empty();
                },
                std::chrono::seconds(waitSeconds));
            browser.serve(std::chrono::milliseconds(200));
            for (const auto &args : nphost::ScriptObject::calls(callback)) {
                printf("callback(");
                for (size_t i = 0; i < args.size(); ++i)
                    printf("%s%s", i ? ", " : "", nphost::describe(args[i]).c_str());
                printf(")\n");
            }
            status = called ? 0 : 1;
        }
        fflush(stdout);
        if (!answers.code.empty())
            explicit_bzero(answers.code.data(), answers.code.size());
        callback.reset();
        page.reset();
    }
    // Leaks are looked for while the application still lives: Qt's exit
    // clean-up drops its screen objects without freeing them.
    if (__lsan_do_leak_check)
        __lsan_do_leak_check();
    return status;
}
