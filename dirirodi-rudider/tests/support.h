// Test support of the dashboard: one Qt application per test process and
// the simulated maker services on loopback.
#ifndef DASHBOARD_TEST_SUPPORT_H
#define DASHBOARD_TEST_SUPPORT_H

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <halvane/program.h>
#include <halvane/temp_dir.h>

#include "named.h"
#include "qt_wait.h"
#include "web/webaccess.h"

namespace dashboard::test {

// The application every test of this process shares; made on first use.
// The programs it starts trust the test root the way the dashboard is
// configured to.
inline QApplication &app()
{
    static int argc = 1;
    static char name[] = "dashboard_tests";
    static char *argv[] = {name, nullptr};
    static QApplication *instance = [] {
        ::setenv("VEXLOR_DASHBOARD_CA", TEST_PKI_DIR "/ca.pem", 1);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// This process trusts the test root too, as the dashboard does. It loads
// every system root with it, which takes seconds under the sanitizers, so
// only the processes that talk to the simulated services do it (their
// start does it).
inline void trustTestRoot()
{
    static const bool trusted = [] {
        app();
        WebAccess::initSSL();
        return true;
    }();
    (void)trusted;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Recorded {
    unsigned long seq = 0;
    std::string listener, method, target;
};

// The services program with its own state folder.
class Services {
public:
    // The state folder is the scratch folder itself, or a folder below it
    // that the services make.
    explicit Services(const std::string &stateBelow = std::string())
        : root_("dashboard-services"), state_(stateBelow.empty() ? root_.path() : root_ / stateBelow)
    {
        trustTestRoot();
        halvane::test::Program::Options options;
        options.pipeStdout = true;
        options.stderrFile = root_ / "services.err";
        options.leakCheck = false;
        program_ = std::make_unique<halvane::test::Program>(
            std::vector<std::string>{SERVICES_PROGRAM, "--state", state_}, options);
        const std::string out = program_->readStdoutUntil("ready\n", std::chrono::seconds(90));
        std::istringstream lines(out);
        for (std::string word, name; lines >> word;) {
            int port = 0;
            if (word == "port" && lines >> name >> port)
                ports_[name] = port;
        }
    }
    ~Services() { program_->terminate(std::chrono::seconds(5)); }

    const std::string &stateFolder() const { return state_; }
    bool ready() const { return ports_.count("main") && ports_.count("proxy"); }
    int port(const std::string &name) const { return ports_.count(name) ? ports_.at(name) : 0; }
    // An https URL of the main listener.
    QString url(const std::string &path, const std::string &listener = "main") const
    {
        const std::string scheme = listener == "plain" ? "http" : "https";
        return QString::fromStdString(scheme + "://localhost:" + std::to_string(port(listener)) + path);
    }
    void setRoutes(const std::string &text) const
    {
        std::ofstream(stateFilePath() + "routes", std::ios::trunc) << text;
    }
    std::vector<Recorded> requests() const
    {
        std::vector<Recorded> list;
        std::istringstream in(readFile(stateFilePath() + "requests.log"));
        Recorded r;
        while (in >> r.seq >> r.listener >> r.method >> r.target)
            list.push_back(r);
        return list;
    }
    // Lets a reply held by a "held NAME" route go.
    void release(const std::string &name) const { std::ofstream(stateFilePath() + name, std::ios::app); }
    // A file the services left in their state folder.
    std::string stateFile(const std::string &name) const { return readFile(stateFilePath() + name); }
    bool hasStateFile(const std::string &name) const { return std::ifstream(stateFilePath() + name).good(); }
    std::string head(unsigned long seq) const
    {
        return readFile(stateFilePath() + ("req-" + std::to_string(seq) + ".head"));
    }
    std::string body(unsigned long seq) const
    {
        return readFile(stateFilePath() + ("req-" + std::to_string(seq) + ".body"));
    }
    std::vector<std::string> connects() const
    {
        std::vector<std::string> list;
        std::istringstream in(readFile(stateFilePath() + "connect.log"));
        for (std::string line; std::getline(in, line);)
            list.push_back(line);
        return list;
    }

private:
    std::string stateFilePath() const { return state_ + "/"; }
    halvane::test::TempDir root_;
    std::string state_;
    std::unique_ptr<halvane::test::Program> program_;
    std::map<std::string, int> ports_;
};

// The rows of the main window's certificate table on screen. Every row is
// four labels (name, issuer, expiry date, delete link), numbered from 0; a
// row with one of them missing fails the test.
inline int certificateTableRows(const QObject &window)
{
    const QList<QLabel *> names = window.findChildren<QLabel *>(QRegularExpression("^certNameLabel\\d+$"));
    for (int k = 0; k < names.size(); ++k)
        for (const char *column : {"certNameLabel", "issuedByLabel", "expireDateLabel", "certRemoveLabel"})
            EXPECT_NE(window.findChild<QLabel *>(QString(column) + QString::number(k)), nullptr) << column << k;
    EXPECT_EQ(window.findChildren<QLabel *>(QRegularExpression("^(issuedBy|expireDate|certRemove)Label\\d+$")).size(),
              3 * names.size())
        << "labels of rows that have no name";
    return names.size();
}

// The pattern the services send as file content.
inline std::string pattern(size_t bytes)
{
    std::string data(bytes, 'a');
    for (size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>('a' + i % 26);
    return data;
}

}  // namespace dashboard::test

#endif
