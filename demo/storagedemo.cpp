// The storage application's operations without windows: sign in with the
// key in a reader, upload a local folder into the vault "Demo", download it
// again into another folder and compare the two trees (hidden files stay
// home and are not compared).
//   halvane-demo-storage --port PORT --upload DIR --into DIR   (code on stdin)
#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"

#include "platform/dispatch.h"
#include "platform/notify.h"
#include "platform/prefs.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

namespace fs = std::filesystem;
namespace dispatch = halvane::dispatch;
using Ops = TarvoCoreOparations;

namespace {

// Background work and main-queue work can each queue more of the other. Success therefore needs a
// drain, an empty main queue, and then a second drain and empty main queue in a row. A failed
// drain or 100000 rounds without that quiet gives false.
bool settle()
{
    for (int round = 0; round < 100000; ++round) {
        if (!dispatch::drain(std::chrono::seconds(120)))
            return false;
        if (dispatch::runMainQueuePending() == 0 && dispatch::drain(std::chrono::seconds(120)) &&
            dispatch::runMainQueuePending() == 0)
            return true;
    }
    return false;
}

// Relative path -> content of the visible files below root.
std::map<std::string, std::string> tree(const fs::path &root)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // rfind with start 0 tests whether the name begins with a dot. A hidden directory is
        // skipped along with everything below it.
        if (it->path().filename().string().rfind('.', 0) == 0) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        // Only regular files are kept, so empty directories take no part in the comparison.
        if (!it->is_regular_file())
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        // The key is relative to root. For example, root/a/b.txt becomes "a/b.txt", so both trees
        // compare by the same keys.
        out[fs::relative(it->path(), root).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// The exit code is 1 for a failed step, while usage errors return 2.
int fail(const std::string &what)
{
    std::cerr << "   " << what << "\n";
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string port, upload, into;
    // Options are read two at a time. A last option without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        (option == "--port" ? port : option == "--upload" ? upload : option == "--into" ? into : port) = argv[i + 1];
    }
    std::string code;
    // The access code is the first line of standard input.
    if (port.empty() || upload.empty() || into.empty() || !std::getline(std::cin, code)) {
        std::cerr << "usage: halvane-demo-storage --port PORT --upload DIR --into DIR   (access code on stdin)\n";
        return 2;
    }
    // The service address points at this machine and the given port, and is written out before the
    // core starts.
    halvane::prefs::Domain settings(TarvoConfig::kDomain);
    settings.setString("serviceProviderHost", "localhost");
    settings.setString("serviceProviderPort", port);
    settings.setString("serviceProviderIP", "127.0.0.1");
    if (!settings.synchronize())
        return fail("the settings could not be written");

    // The status line, as the window's footer would show it.
    halvane::notify::Center::defaultCenter().addObserver(&port, TarvostatusMessage, nullptr, [](const auto &n) {
        if (const auto *m = static_cast<const TarvoColorString *>(n.object); m && m->color != TarvoColorBlue)
            std::cout << "   " << (m->color == TarvoColorRed ? "error: " : "") << m->string << "\n";
    });

    TarvoCore &core = TarvoCore::sharedInstance();
    TarvoDispatch::installLibraryHook();
    // Initialises and connects the core, then authenticates and fills the vault list. It is called
    // again after a vault is made, so the list includes Demo.
    auto signIn = [&](std::vector<TarvoDirInfo> *vaults) {
        core.inittarvo();
        return core.connect() && Ops::coreOparation_auth(code, vaults) == 0;
    };
    std::vector<TarvoDirInfo> vaults;
    if (!signIn(&vaults))
        return fail("sign-in failed: " + core.tarvoLib()->libtarvo_get_last_error().value_or(""));
    if (std::none_of(vaults.begin(), vaults.end(), [](const TarvoDirInfo &v) { return v.name == "Demo"; })) {
        int32_t rc = 0;
        // mkdir runs synchronously on the communication queue, and rc is read after sync returns.
        core.tarvoCommunicationQueue()->sync([&] { rc = core.tarvoLib()->libtarvo_mkdir("/Demo"); });
        if (rc != 0 || !signIn(&vaults))
            return fail("the vault Demo could not be made");
    }
    if (!Ops::coreOparation_createRootFromVaultsArray(vaults) || !settle())
        return fail("the storage could not be read");

    const std::string name = fs::path(upload).filename().string();
    std::cout << "   uploading " << upload << " into /Demo\n";
    // The upload is queued, and settle lets it finish before the folder is looked up.
    Ops::coreOparation_upload({upload}, TarvoTreeNode::objectForPath("/Demo"), nullptr, false);
    settle();
    const auto folder = TarvoTreeNode::objectForPath("/Demo/" + name);
    if (!folder)
        return fail("the folder did not arrive");
    // The folder's content is read and settled before the download starts.
    Ops::coreOparation_readContentOfFolder(folder, -1, true, false, std::nullopt);
    settle();

    std::cout << "   downloading /Demo/" << name << " into " << into << "\n";
    fs::create_directories(into);
    const fs::path target = fs::path(into) / name;
    // The target folder is recorded on the core object, and created, before the download is
    // queued.
    folder->coreObject()->preExist = fs::exists(target);
    folder->coreObject()->fileURL = target.string();
    fs::create_directories(target);
    Ops::coreOparation_download({*folder->key()}, nullptr, false);
    settle();
    // Cleanup work is drained before the trees are compared.
    core.cleanup();
    dispatch::drain();

    // Hidden files are left out on both sides, so only visible regular files are compared.
    const auto sent = tree(upload), back = tree(target);
    if (sent != back)
        return fail("the folder downloaded differs from the one uploaded");
    size_t bytes = 0;
    for (const auto &[path, data] : sent)
        bytes += data.size();
    std::cout << "   compared: the same " << sent.size() << " files (" << bytes << " bytes)\n";
    return 0;
}
