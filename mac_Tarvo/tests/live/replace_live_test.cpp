// Names already taken, through the main window on a virtual display over
// the real core and storage library, against the simulated storage server,
// key and front end: a rename onto a taken name, and the question "Replace
// file ...?" of an upload dropped on the storage pane, a download pasted
// into the local pane, a paste that moves or copies stored objects and a
// put back from the trash. The message boxes that come up are answered with
// a press on their buttons; what the pane shows afterwards is compared with
// what the server lists, and stored and local bytes with what the answers
// asked for.
#include "pane_live_fixture.h"

#include "TarvoTrashButton.h"

#include <QTreeView>

#include <algorithm>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;
using namespace panelive;
using tarvolive::readLocal;
using tarvolive::writeLocal;

namespace {

constexpr const char *kProgram = "tarvo_replace_live_tests";

void storeFile(TarvoLib &lib, const std::string &path, const std::string &text)
{
    tarvo_FileInfo info;
    ASSERT_EQ(lib.libtarvo_createfile(path, TarvoData(text.begin(), text.end()), &info), 0) << path;
}

// The texts of a replace question as the box showed them.
void expectReplaceQuestion(const Answerer::Seen &seen, const std::string &name, const std::string &folder)
{
    EXPECT_EQ(seen.text, "Replace file \"" + name + "\"?");
    EXPECT_EQ(seen.informative, "File already exists in " + folder + ".");
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, kReplaceButtons);
}

// A box with one button that only tells.
void expectRefusal(const Answerer::Seen &seen, const std::string &text)
{
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, std::vector<std::string>{"OK"});
}

}  // namespace

// Renaming a file to the name of its sibling fails, and the file keeps its
// old name in the storage, in the tree and in the pane, also after a
// refresh; nothing is left under a hidden name. When even the way back is
// refused, the file is shown where it stays (under its hidden name, with
// hidden items shown) and the status line says so.
TEST(TarvoReplaceLive, ARenameOntoATakenNameKeepsTheFileInSight)
{
    const auto prepare = [](TarvoLib &lib) {
        for (const char *folder : {"/Documents", "/Documents/Projects"})
            ASSERT_EQ(lib.libtarvo_mkdir(folder), 0) << folder;
        storeFile(lib, "/Documents/Projects/one.txt", "the first");
        storeFile(lib, "/Documents/Projects/two.jpg", "the second, a picture");
    };
    runSignedIn(kProgram, prepare, [](Screen &screen, tarvolive::LiveRig &rig, const std::string &) {
        const std::string projects = "/Documents/Projects";
        const std::string pending = projects + "/~.<two.jpg:rn>~.one.txt";
        Pane p("/Documents");
        ASSERT_NO_FATAL_FAILURE(p.expand(projects));

        p.rename(projects + "/two.jpg", "one.txt");
        p.finish([&] {
            const auto n = node(projects + "/two.jpg");
            return n && n->coreObject()->connectionStatus == TarvoStatusFailed;
        });
        EXPECT_EQ(serverNames(projects), (std::vector<std::string>{"one.txt", "two.jpg"}));
        EXPECT_EQ(rig.content(projects + "/two.jpg"), "the second, a picture");
        EXPECT_EQ(rig.content(projects + "/one.txt"), "the first");
        p.expectRowsMatchTheServer();
        EXPECT_EQ(p.rowLabels(projects), (std::vector<std::string>{"one.txt", "two.jpg"}));
        EXPECT_EQ(p.statusLine(), "cannot move File \"" + projects + "/two.jpg\"");
        screen.shot("replace-1-rename-onto-taken-name");

        p.menuCommand({projects}, "Refresh content");
        p.finish([&] { return done(projects); });
        p.expectRowsMatchTheServer();
        EXPECT_EQ(p.rowLabels(projects), (std::vector<std::string>{"one.txt", "two.jpg"}));
        EXPECT_FALSE(node(pending));

        // The server refuses every rename from the hidden name: onward and back.
        rig.control().refuse(tarvod::Refusal{"rename", 10, "File exists", pending});
        p.rename(projects + "/two.jpg", "one.txt");
        p.finish([&] { return node(pending) && !node(pending)->isInProcess(); });
        rig.control().clearRefusals();
        EXPECT_EQ(serverNames(projects), (std::vector<std::string>{"one.txt", "~.<two.jpg:rn>~.one.txt"}));
        EXPECT_EQ(rig.content(pending), "the second, a picture");
        EXPECT_FALSE(node(projects + "/two.jpg"));
        EXPECT_TRUE(p.posted("cannot move File \"" + projects + "/two.jpg\"", TarvoColorRed));
        const std::string told = "File \"two.jpg\" is left under the hidden name \"~.<two.jpg:rn>~.one.txt\"";
        EXPECT_TRUE(p.posted(told, TarvoColorRed));
        EXPECT_EQ(p.statusLine(), told);
        p.expectRowsMatchTheServer();
        // With hidden items shown (the pane starts again at the top), the
        // file's row is there under the name the server keeps it under.
        ASSERT_NO_FATAL_FAILURE(p.showHiddenItems(true));
        ASSERT_NO_FATAL_FAILURE(p.open("/Documents"));
        ASSERT_NO_FATAL_FAILURE(p.open(projects));
        p.expectRowsMatchTheServer();
        EXPECT_EQ(p.rowLabels(projects), (std::vector<std::string>{"one.txt", "~.<two.jpg:rn>~.one.txt"}));
        screen.shot("replace-2-rename-kept-under-hidden-name");
        ASSERT_NO_FATAL_FAILURE(p.showHiddenItems(false));
    });
}

// Local files dropped on a storage folder that holds files of their names:
// one question per taken name, in the order of the drop, before anything
// travels. Replace stores the local bytes, No keeps the stored ones, Cancel
// stops the whole drop (nothing of it is stored, not even the files
// answered before); Replace All asks once and replaces the rest; a file
// where a folder of its name stands is refused whatever was answered.
TEST(TarvoReplaceLive, AnUploadDroppedOnTakenNamesFollowsTheAnswers)
{
    const std::string projects = "/Documents/Projects";
    const auto prepare = [&](TarvoLib &lib) {
        for (const std::string &folder : {std::string("/Documents"), projects, projects + "/sub"})
            ASSERT_EQ(lib.libtarvo_mkdir(folder), 0) << folder;
        for (const char *name : {"a.txt", "b.txt", "c.txt"})
            storeFile(lib, projects + "/" + name, std::string("stored ") + name);
    };
    runSignedIn(kProgram, prepare, [&](Screen &screen, tarvolive::LiveRig &rig, const std::string &home) {
        const std::string desk = home + "/desk";
        fs::create_directories(desk);
        for (const char *name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "sub"})
            writeLocal(desk + "/" + name, std::string("local ") + name);
        const auto local = [&](std::vector<const char *> names) {
            std::vector<std::string> out;
            for (const char *n : names)
                out.push_back(desk + "/" + n);
            return out;
        };
        const auto stored = [&](const char *name) { return rig.content(projects + "/" + name); };
        Pane p("/Documents");
        ASSERT_NO_FATAL_FAILURE(p.expand(projects));

        // Replace, No; the new file beside them goes up unasked.
        {
            Answerer answers(Answerer::inOrder({"Replace", "No"}), [&](const Answerer::Seen &seen) {
                if (seen.text == "Replace file \"a.txt\"?")
                    screen.shot("replace-3-upload-question");
            });
            ASSERT_NO_FATAL_FAILURE(p.dropFiles(projects, local({"a.txt", "b.txt", "d.txt"})));
            p.finish([&] { return p.postedStart("Uploaded copy of ", TarvoColorBlack); });
            ASSERT_EQ(answers.seen.size(), 2u);
            expectReplaceQuestion(answers.seen[0], "a.txt", projects);
            expectReplaceQuestion(answers.seen[1], "b.txt", projects);
        }
        EXPECT_EQ(stored("a.txt"), "local a.txt");
        EXPECT_EQ(stored("b.txt"), "stored b.txt");
        EXPECT_EQ(stored("d.txt"), "local d.txt");
        EXPECT_EQ(serverNames(projects), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "sub"}));
        EXPECT_TRUE(p.postedStart("Uploaded copy of 2 file(s)  (", TarvoColorBlack));
        p.expectRowsMatchTheServer();
        screen.shot("replace-4-upload-replace-no");

        // Cancel at the first question: nothing of the drop is stored.
        p.messages.clear();
        {
            Answerer answers(Answerer::inOrder({"Cancel"}));
            ASSERT_NO_FATAL_FAILURE(p.dropFiles(projects, local({"b.txt", "c.txt", "e.txt"})));
            p.finish([&] { return p.postedStart("Uploaded copy of ", TarvoColorBlack); });
            ASSERT_EQ(answers.seen.size(), 1u);
            expectReplaceQuestion(answers.seen[0], "b.txt", projects);
        }
        EXPECT_EQ(stored("b.txt"), "stored b.txt");
        EXPECT_EQ(stored("c.txt"), "stored c.txt");
        EXPECT_FALSE(rig.storedAt(projects + "/e.txt")) << "a file of the cancelled drop was uploaded";
        EXPECT_EQ(serverNames(projects), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "sub"}));
        EXPECT_TRUE(p.postedStart("Uploaded copy of 0 file(s)  (", TarvoColorBlack));
        p.expectRowsMatchTheServer();

        // Replace All: one question, and the file onto the folder refused.
        p.messages.clear();
        {
            Answerer answers(Answerer::inOrder({"Replace All", "OK"}), [&](const Answerer::Seen &seen) {
                if (seen.buttons.size() == 1)
                    screen.shot("replace-5-upload-cannot-replace-folder");
            });
            ASSERT_NO_FATAL_FAILURE(p.dropFiles(projects, local({"b.txt", "sub", "c.txt"})));
            p.finish([&] { return p.postedStart("Uploaded copy of ", TarvoColorBlack); });
            ASSERT_EQ(answers.seen.size(), 2u);
            expectReplaceQuestion(answers.seen[0], "b.txt", projects);
            expectRefusal(answers.seen[1], "Can not replace folder " + projects + "/sub with a file sub");
        }
        for (const char *name : {"a.txt", "b.txt", "c.txt", "d.txt"})
            EXPECT_EQ(stored(name), std::string("local ") + name);
        EXPECT_EQ(serverNames(projects + "/sub"), std::vector<std::string>{});
        EXPECT_TRUE(p.postedStart("Uploaded copy of 2 file(s)  (", TarvoColorBlack));
        p.expectRowsMatchTheServer();
        screen.shot("replace-6-upload-replace-all");
    });
}

// Stored files pasted into a local folder that holds files of their names:
// No keeps the local file, Replace writes the stored bytes, Cancel
// downloads nothing at all, Replace All asks once.
TEST(TarvoReplaceLive, ADownloadPastedOntoLocalFilesFollowsTheAnswers)
{
    const std::string projects = "/Documents/Projects";
    const auto prepare = [&](TarvoLib &lib) {
        for (const std::string &folder : {std::string("/Documents"), projects})
            ASSERT_EQ(lib.libtarvo_mkdir(folder), 0) << folder;
        storeFile(lib, projects + "/report.pdf", std::string(24000, 'r'));
        storeFile(lib, projects + "/notes.txt", "november");
    };
    runSignedIn(kProgram, prepare, [&](Screen &screen, tarvolive::LiveRig &rig, const std::string &home) {
        const std::string dl = home + "/dl";
        fs::create_directories(dl);
        const auto resetLocal = [&] {
            writeLocal(dl + "/report.pdf", "local report");
            writeLocal(dl + "/notes.txt", "local notes");
        };
        resetLocal();
        const std::vector<std::string> stored = {projects + "/notes.txt", projects + "/report.pdf"};
        Pane p("/Documents");
        ASSERT_NO_FATAL_FAILURE(p.expand(projects));
        ASSERT_EQ(p.local().leftRoot()->fileObject()->path(), home);

        const auto paste = [&](Answerer &answers, size_t questions) {
            p.menuCommand(stored, "Copy");
            p.localCommand(dl, "Paste copy of items");
            ASSERT_TRUE(pumpUntil([&] { return answers.seen.size() >= questions; }, 60000));
            p.finish();
        };

        {
            Answerer answers(
                Answerer::byText({{"Replace file \"report.pdf\"?", "No"}, {"Replace file \"notes.txt\"?", "Replace"}}),
                [&](const Answerer::Seen &seen) {
                    if (seen.text == "Replace file \"notes.txt\"?")
                        screen.shot("replace-7-download-question");
                });
            ASSERT_NO_FATAL_FAILURE(paste(answers, 2));
            p.finish([&] { return readLocal(dl + "/notes.txt") == "november"; });
            ASSERT_EQ(answers.seen.size(), 2u);
            for (const auto &seen : answers.seen)
                expectReplaceQuestion(seen, seen.text.substr(14, seen.text.size() - 16), dl);
        }
        EXPECT_EQ(readLocal(dl + "/notes.txt"), rig.content(projects + "/notes.txt"));
        EXPECT_EQ(readLocal(dl + "/report.pdf"), "local report");
        EXPECT_FALSE(fs::exists(dl + "/notes.txt.tmp"));
        screen.shot("replace-8-download-no-and-replace");

        resetLocal();
        p.messages.clear();
        {
            Answerer answers(Answerer::inOrder({"Cancel"}));
            ASSERT_NO_FATAL_FAILURE(paste(answers, 1));
            EXPECT_EQ(answers.seen.size(), 1u);
        }
        EXPECT_EQ(readLocal(dl + "/notes.txt"), "local notes");
        EXPECT_EQ(readLocal(dl + "/report.pdf"), "local report");
        EXPECT_FALSE(p.postedStart("Downloaded", TarvoColorBlack));

        {
            Answerer answers(Answerer::inOrder({"Replace All"}));
            ASSERT_NO_FATAL_FAILURE(paste(answers, 1));
            p.finish([&] { return p.postedStart("Downloaded 2 file(s)", TarvoColorBlack); });
            EXPECT_EQ(answers.seen.size(), 1u);
        }
        EXPECT_EQ(readLocal(dl + "/notes.txt"), rig.content(projects + "/notes.txt"));
        EXPECT_EQ(readLocal(dl + "/report.pdf"), rig.content(projects + "/report.pdf"));
        p.expectRowsMatchTheServer();
        screen.shot("replace-9-download-replace-all");
    });
}

// A download into folders open in the local pane: a stored file over a
// smaller local file of its name (answered Replace), a new one beside it,
// and a stored folder merged into an open local folder of its name. When
// the download ends, the pane's rows are the disk's: the names, and the
// sizes and dates of the files as written, not those seen before.
TEST(TarvoReplaceLive, TheLocalPaneShowsWhatADownloadWrote)
{
    const std::string projects = "/Documents/Projects";
    const auto prepare = [&](TarvoLib &lib) {
        for (const std::string &folder : {std::string("/Documents"), projects, projects + "/photos"})
            ASSERT_EQ(lib.libtarvo_mkdir(folder), 0) << folder;
        storeFile(lib, projects + "/report.pdf", std::string(24000, 'r'));
        storeFile(lib, projects + "/notes.txt", "november");
        storeFile(lib, projects + "/photos/x.jpg", std::string(5000, 'x'));
    };
    runSignedIn(kProgram, prepare, [&](Screen &screen, tarvolive::LiveRig &rig, const std::string &home) {
        const std::string dl = home + "/dl";
        fs::create_directories(dl + "/photos");
        writeLocal(dl + "/report.pdf", "local report");
        writeLocal(dl + "/photos/old.jpg", "old");
        Pane p("/Documents");
        ASSERT_NO_FATAL_FAILURE(p.expand(projects));
        ASSERT_NO_FATAL_FAILURE(p.expand(projects + "/photos"));
        ASSERT_EQ(p.local().leftRoot()->fileObject()->path(), home);
        // The local folders open, as by clicks on their disclosure marks.
        QTreeView *localView = p.local().outlineView();
        for (const std::string &folder : {dl, dl + "/photos"}) {
            const int row = tarvolive::localRow(p.local(), folder);
            ASSERT_GE(row, 0) << folder << " is not shown";
            localView->expand(p.local().model()->indexForNode(p.local().nodeAtRow(row).get()));
            p.finish();
        }
        // The rows before: the small local file.
        ASSERT_NO_FATAL_FAILURE(p.expectLocalRowsMatchTheDisk());

        {
            Answerer answers(Answerer::byText({{"Replace file \"report.pdf\"?", "Replace"}}));
            p.menuCommand({projects + "/notes.txt", projects + "/photos", projects + "/report.pdf"}, "Copy");
            p.localCommand(dl, "Paste copy of items");
            p.finish([&] { return p.postedStart("Downloaded 3 file(s)", TarvoColorBlack); });
            EXPECT_EQ(answers.seen.size(), 1u);
        }
        for (const char *name : {"report.pdf", "notes.txt", "photos/x.jpg"})
            EXPECT_EQ(readLocal(dl + "/" + name), rig.content(projects + "/" + name)) << name;
        // Both folders still open, so their rows are in sight to compare.
        for (const std::string &path : {dl + "/report.pdf", dl + "/notes.txt", dl + "/photos/x.jpg"})
            EXPECT_GE(tarvolive::localRow(p.local(), path), 0) << path << " is not shown";
        p.expectLocalRowsMatchTheDisk();
        screen.shot("replace-9b-local-pane-after-download");
    });
}

// Stored objects pasted as a move or a copy into a folder that holds
// objects of their names, and a put back onto a name taken meanwhile.
TEST(TarvoReplaceLive, MovesCopiesAndPutBackOntoTakenNamesFollowTheAnswers)
{
    const auto prepare = [](TarvoLib &lib) {
        for (const char *folder : {"/Documents", "/Documents/a", "/Documents/b", "/Documents/b/sub"})
            ASSERT_EQ(lib.libtarvo_mkdir(folder), 0) << folder;
        for (const char *name : {"x.txt", "y.txt", "z.txt"}) {
            storeFile(lib, std::string("/Documents/a/") + name, std::string(1, name[0]) + " from a");
            storeFile(lib, std::string("/Documents/b/") + name, std::string(1, name[0]) + " in b");
        }
        storeFile(lib, "/Documents/a/sub", "a file named sub");
        storeFile(lib, "/Documents/report.pdf", "the report");
    };
    runSignedIn(kProgram, prepare, [](Screen &screen, tarvolive::LiveRig &rig, const std::string &) {
        Pane p("/Documents");
        ASSERT_NO_FATAL_FAILURE(p.expand("/Documents/a"));
        ASSERT_NO_FATAL_FAILURE(p.expand("/Documents/b"));

        // Move: Replace, No, and the refusal of a file onto a folder.
        {
            const std::string refusal = "Can not replace folder /Documents/b/sub with a file sub";
            Answerer answers(
                Answerer::byText(
                    {{"Replace file \"x.txt\"?", "Replace"}, {"Replace file \"y.txt\"?", "No"}, {refusal, "OK"}}),
                [&](const Answerer::Seen &seen) {
                    if (seen.text == "Replace file \"x.txt\"?")
                        screen.shot("replace-10-move-question");
                });
            p.menuCommand({"/Documents/a/x.txt", "/Documents/a/y.txt", "/Documents/a/sub"}, "Copy");
            p.menuCommand({"/Documents/b"}, "Move items");
            ASSERT_TRUE(pumpUntil([&] { return answers.seen.size() >= 3; }, 60000));
            p.finish([] { return done("/Documents/b/x.txt") && !node("/Documents/a/x.txt"); });
            ASSERT_EQ(answers.seen.size(), 3u);
            for (const char *name : {"x.txt", "y.txt"}) {
                const auto *question = answers.shown("Replace file \"" + std::string(name) + "\"?");
                ASSERT_TRUE(question) << name;
                expectReplaceQuestion(*question, name, "/Documents/b");
            }
            ASSERT_TRUE(answers.shown(refusal));
            expectRefusal(*answers.shown(refusal), refusal);
        }
        EXPECT_EQ(serverNames("/Documents/a"), (std::vector<std::string>{"sub", "y.txt", "z.txt"}));
        EXPECT_EQ(serverNames("/Documents/b"), (std::vector<std::string>{"sub", "x.txt", "y.txt", "z.txt"}));
        EXPECT_EQ(rig.content("/Documents/b/x.txt"), "x from a");
        EXPECT_EQ(rig.content("/Documents/b/y.txt"), "y in b");
        EXPECT_EQ(rig.content("/Documents/a/y.txt"), "y from a");
        p.expectRowsMatchTheServer();
        screen.shot("replace-11-move-replace-no");

        // Move of two: Cancel at the first question moves neither.
        {
            Answerer answers(Answerer::inOrder({"Cancel"}));
            p.menuCommand({"/Documents/a/y.txt", "/Documents/a/z.txt"}, "Copy");
            p.menuCommand({"/Documents/b"}, "Move items");
            ASSERT_TRUE(pumpUntil([&] { return !answers.seen.empty(); }, 60000));
            p.finish();
            EXPECT_EQ(answers.seen.size(), 1u);
        }
        EXPECT_EQ(serverNames("/Documents/a"), (std::vector<std::string>{"sub", "y.txt", "z.txt"}));
        EXPECT_EQ(rig.content("/Documents/b/y.txt"), "y in b");
        EXPECT_EQ(rig.content("/Documents/b/z.txt"), "z in b");
        p.expectRowsMatchTheServer();

        // Copy: Replace All asks once; the originals stay.
        {
            Answerer answers(Answerer::inOrder({"Replace All"}));
            p.menuCommand({"/Documents/a/y.txt", "/Documents/a/z.txt"}, "Copy");
            p.menuCommand({"/Documents/b"}, "Paste copy of items");
            p.finish([&] { return p.postedStart("Copyed 2 file(s)  (", TarvoColorBlack); });
            EXPECT_EQ(answers.seen.size(), 1u);
        }
        EXPECT_EQ(rig.content("/Documents/b/y.txt"), "y from a");
        EXPECT_EQ(rig.content("/Documents/b/z.txt"), "z from a");
        EXPECT_EQ(rig.content("/Documents/a/y.txt"), "y from a");
        EXPECT_EQ(serverNames("/Documents/b"), (std::vector<std::string>{"sub", "x.txt", "y.txt", "z.txt"}));
        p.expectRowsMatchTheServer();

        // Put back onto a name taken since the trash: No leaves it in the
        // trash, Replace puts it in place of the newer one.
        p.menuCommand({"/Documents/report.pdf"}, "Move to Trash");
        p.answerAlert("OK");
        p.finish([] {
            return !node("/Documents/report.pdf") && node("/Documents/.Trash") &&
                node("/Documents/.Trash")->childNodes().size() == 1;
        });
        TarvoCore::sharedInstance().tarvoCommunicationQueue()->sync(
            [] { storeFile(*TarvoCore::sharedInstance().tarvoLib(), "/Documents/report.pdf", "a newer report"); });
        p.menuCommand({"/Documents"}, "Refresh content");
        p.finish([] { return done("/Documents/report.pdf"); });
        // The trash view, opened with the trash button.
        TarvoTrashButton *button = p.files->trashButton();
        QTest::mouseClick(button, Qt::LeftButton);
        p.finish([&] { return p.model()->root() == node("/Documents/.Trash") && done("/Documents/.Trash"); });
        ASSERT_TRUE(p.pane()->isTrashView());
        for (const char *answer : {"No", "Replace"}) {
            SCOPED_TRACE(answer);
            const auto trash = node("/Documents/.Trash");
            ASSERT_TRUE(trash);
            ASSERT_EQ(trash->childNodes().size(), 1u);
            const std::string trashed = trash->childNodes().front()->path();
            Answerer answers(Answerer::inOrder({answer}), [&](const Answerer::Seen &) {
                if (std::string(answer) == "Replace")
                    screen.shot("replace-12-put-back-question");
            });
            p.menuCommand({trashed}, "Put back");
            ASSERT_TRUE(pumpUntil([&] { return !answers.seen.empty(); }, 60000));
            p.finish();
            ASSERT_EQ(answers.seen.size(), 1u);
            expectReplaceQuestion(answers.seen[0], "report.pdf", "/Documents");
            p.expectRowsMatchTheServer();
            if (std::string(answer) == "No") {
                EXPECT_EQ(rig.content("/Documents/report.pdf"), "a newer report");
                EXPECT_EQ(serverListing("/Documents/.Trash", true).size(), 1u);
            }
        }
        EXPECT_EQ(rig.content("/Documents/report.pdf"), "the report");
        EXPECT_EQ(serverListing("/Documents/.Trash", true).size(), 0u);
        QTest::mouseClick(button, Qt::LeftButton);
        p.finish([&] { return p.model()->root() == node("/Documents"); });
        p.expectRowsMatchTheServer();
        screen.shot("replace-13-put-back-replaced");
    });
}
