// The suite components' members that the windows do not call, as they
// behave when called: the Windows programs folder, the native settings'
// groups, the VPN configuration folder, the VPN client's install hint and
// the member names of a JSON object.
#include <stdlib.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <fstream>

#include <halvane/log_mirror.h>
#include <halvane/temp_dir.h>

#include "suite/chromeprefs.h"
#include "dialog_driver.h"
#include "suite/hv_components.h"
#include "dialogs/icondialog.h"
#include "support.h"

using dashboard::test::app;
using dashboard::test::named;
using dashboard::test::whenShown;

namespace {

// Sets (or, with null, unsets) a variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        // The comma expression stores the old value and marks it as present in one statement; an
        // unset variable leaves had_ false.
        if (const char *old = ::getenv(name))
            old_ = old, had_ = true;
        // A null value unsets the variable; otherwise the last argument 1 overwrites any value
        // already there.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Restores the state from before construction: the saved value if the variable existed, and
    // unset if it did not, even when the scope set it.
    ~ScopedEnv() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; every use here passes a
    // string literal.
    const char *name_;
    std::string old_;
    // Tells a variable set to an empty string apart from one that was unset.
    bool had_ = false;
};

TEST(ComponentMembersTest, ProgramFilesFolderComesFromTheWindowsVariable)
{
    app();
    HV_Components components;
    // Each row gives the platform name passed in, the values for ProgramFiles(x86) and
    // ProgramFiles, and the folder expected back. For example, "Windows" with both set gives
    // "C:\Program Files", "MacOSX" with both set gives the (x86) value, and "Linux" with the (x86)
    // variable unset gives "".
    const struct {
        const char *platform;
        const char *x86, *plain;  // the variables' values (null: unset)
        const char *expected;
    } cases[] = {
        {"MacOSX", "C:\\Program Files (x86)", "C:\\Program Files", "C:\\Program Files (x86)"},
        {"Linux64", "C:\\Program Files (x86)", nullptr, "C:\\Program Files (x86)"},
        {"Windows", "C:\\Program Files (x86)", "C:\\Program Files", "C:\\Program Files"},
        {"Windows", "C:\\Program Files (x86)", nullptr, ""},
        {"Linux", nullptr, "C:\\Program Files", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + (c.x86 ? c.x86 : "-") + " " + (c.plain ? c.plain : "-"));
        // Both variables are set per row and put back at the end of each iteration, so rows do not
        // leak into each other or into later tests.
        ScopedEnv x86("ProgramFiles(x86)", c.x86);
        ScopedEnv plain("ProgramFiles", c.plain);
        // The mirror starts after the environment is set, so it captures only what GetPFDir logs
        // for this row.
        halvane::test::LogMirror mirror;
        ASSERT_TRUE(mirror.ready());
        EXPECT_EQ(components.GetPFDir(c.platform), c.expected);
        const bool logged = mirror.text().find("Cannot find Program File enviroment variable") != std::string::npos;
        // The missing-variable message must appear exactly for the rows whose expected folder is
        // empty, and never for the others.
        EXPECT_EQ(logged, std::string(c.expected).empty());
    }
}

TEST(ComponentMembersTest, ListRegistryGivesTheGroupsOfANativeSettingsFile)
{
    app();
    HV_Components components;
    halvane::test::TempDir dir{"components-registry"};
    const std::string file = dir / "profiles.ini";
    // The file mixes top-level keys, a [General] section, out-of-order profile groups, a
    // percent-encoded group name and a key holding a backslash. In C++ source the key reads
    // inner\\key, so the file holds inner\key.
    std::ofstream(file) << "top=1\n\n[General]\nStartWithLastProfile=1\n\n[Profile1]\nPath=b\n\n"
                           "[Profile0]\nPath=a\n\n[Install%20Paths]\nDefault=x\n\n[Nested]\ninner\\key=2\n";
    halvane::test::LogMirror mirror;
    ASSERT_TRUE(mirror.ready());
    QStringList groups = components.listRegistry(QString::fromStdString(file));
    // Sorting keeps the check independent of the order in which the groups come back.
    groups.sort();
    // The native format reads a [General] section as the top level, like
    // the keys before the first section.
    EXPECT_EQ(groups.join(",").toStdString(), "Install Paths,Nested,Profile0,Profile1");
    // The call logs its path after "List registry ".
    EXPECT_NE(mirror.text().find("List registry " + file), std::string::npos);
    // A key naming no settings has no groups.
    EXPECT_TRUE(components.listRegistry(QString::fromStdString(dir / "missing.ini")).isEmpty());
}

TEST(ComponentMembersTest, OpenVPNConfigIsTheHomeFolder)
{
    app();
    halvane::test::TempDir home{"components-home"};
    // HOME points at the scratch folder before the components object is built, so both
    // construction and the call see it.
    ScopedEnv env("HOME", home.path().c_str());
    HV_Components components;
    EXPECT_EQ(components.OpenVPNConfig(), QString::fromStdString(home.path()));
}

TEST(ComponentMembersTest, OpenVPNInstallTellsWhereToGetTheClient)
{
    app();
    HV_Components components;
    QString title, text;
    QSize iconSize;
    bool iconDrawn = false;
    // The callback runs once the icon dialog appears, reads its title, text and icon, then clicks
    // OK to close it so that openVPNInstall can return.
    whenShown<IconDialog>([&](IconDialog *shown) {
        title = shown->windowTitle();
        text = named<QLabel>(*shown, "textLabel")->text();
        const QPixmap pixmap = named<QLabel>(*shown, "iconLabel")->pixmap(Qt::ReturnByValue);
        iconSize = pixmap.size();
        // Our own drawing: not a blank area.
        const QImage image = pixmap.toImage();
        // Samples the pixel at the horizontal centre in row 4, which is (24, 4) for a 48×48 icon;
        // a non-zero alpha there means something was drawn.
        iconDrawn = !image.isNull() && image.pixelColor(iconSize.width() / 2, 4).alpha() > 0;
        named<QPushButton>(*shown, "okButton")->click();
    });
    components.openVPNInstall(nullptr);
    EXPECT_EQ(title, "Vexlor support for OpenVPN");
    EXPECT_EQ(text,
              "<p>You should have OpenVPN installed to enable secure VPN. <p>Please download and install the program "
              "here: <a href=\"https://openvpn.net/index.php/open-source/downloads.html\">openvpn.net</a>");
    EXPECT_EQ(iconSize, QSize(48, 48));
    EXPECT_TRUE(iconDrawn);
}

TEST(ComponentMembersTest, PrintSubkeysLogsEachMemberNameAsJson)
{
    app();
    // The two raw strings join into one object with five members, among them an empty name, a name
    // holding a quote and one holding a backslash.
    const QJsonObject object = QJsonDocument::fromJson(R"({"extensions":{"settings":{}},"browser":1,)"
                                                       R"("quote\"d":true,"back\\slash":null,"":[]})")
                                   .object();
    // Five members confirm that the JSON parsed before anything is logged.
    ASSERT_EQ(object.size(), 5);
    halvane::test::LogMirror mirror;
    ASSERT_TRUE(mirror.ready());
    printSubkeys(object);
    const std::string log = mirror.text();
    // In the order of the names; members of members are not listed.
    const std::vector<std::string> expected = {"\"\"\n", "\"back\\\\slash\"\n", "\"browser\"\n", "\"extensions\"\n",
                                               "\"quote\\\"d\"\n"};
    // at moves past each match, so each expected line must follow the one before it in the log.
    size_t at = 0;
    for (const std::string &line : expected) {
        // Each name must be logged as a quoted JSON string with its quote and backslash escaped,
        // then a newline; the empty name becomes "".
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n" << log;
        at = found + line.size();
    }
    // The nested member "settings" must not be printed.
    EXPECT_EQ(log.find("\"settings\""), std::string::npos);
}

}  // namespace
