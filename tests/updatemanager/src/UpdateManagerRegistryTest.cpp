// Registry, product information refresh and status evaluation of the update manager.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFixture.h"
#include "tests/support/ScopedEnvironment.h"

namespace Velmora::Testing
{
namespace
{
using namespace Velmora::UpdateManager;

// This key is shared by the tests: sku ABC of type soft, which matches the request path
// /api/resources/soft/ABC/mac/latest.
const ProductKey kKey("ABC", ProductType::kSoft);

TEST(ManagerRegistry, DownloadFolderIsTheDownloadsFolderOfHomeOrOfThePasswordDatabasesHome)
{
    {
        // With HOME set, the download folder is HOME/Downloads and the output file is the URL's
        // last segment inside it.
        ScopedEnvironment home("HOME", "/home/someone");
        Manager manager("", "127.0.0.1:1", Manager::kNativePlatform);
        EXPECT_EQ(manager.GetOutputFileFromUrl("http://h/Setup.dmg"), fs::path("/home/someone/Downloads/Setup.dmg"));
    }
    // Never a literal "~" folder under the working folder.
    const fs::path databaseHome = ::getpwuid(::geteuid())->pw_dir;
    // An empty HOME and an absent HOME are both treated as no HOME. Each falls back to the
    // effective user's home folder from the password database.
    for (const bool unset : {true, false})
    {
        // HOME is first set to empty, and in the unset case it is then removed entirely, so both
        // forms are checked.
        ScopedEnvironment home("HOME", "");
        if (unset)
            unsetenv("HOME");
        Manager manager("", "127.0.0.1:1", Manager::kNativePlatform);
        EXPECT_EQ(manager.GetOutputFileFromUrl("http://h/Setup.dmg"), databaseHome / "Downloads/Setup.dmg");
    }
}

// Without any home folder there is no download folder: a download is refused, saying why.
TEST(ManagerRegistry, WithoutADownloadFolderADownloadIsRefused)
{
    LogCapture log;
    log.Enable("update_manager", eLogError);
    ReleaseServer server;
    server.Publish(Release{});
    {
        Manager manager("", server.Host(), Manager::kNativePlatform);
        // An empty folder is accepted and leaves the manager with no download folder, which is the
        // state this test needs.
        ASSERT_TRUE(manager.SetDownloadDirectory(""));
        manager.AddProduct(kKey, "1.0");
        // From here on, any request to the server fails the test, because the refusal must come
        // before any network access.
        server.Http().ExpectNoRequests();
        EXPECT_FALSE(manager.LaunchDownload(kKey, false));
        // The refused download moves the product to kDownloadError.
        EXPECT_EQ(StatusOf(manager, kKey), kDownloadError);
    }
    log.Finish();
    EXPECT_TRUE(log.Contains(" Download of Product (soft/ABC) refused: there is no download folder (no home folder)"));
}

TEST(ManagerRegistry, OutputFileIsTheUrlsLastSegmentInTheDownloadFolder)
{
    struct Case
    {
        std::string directory;
        std::string url;
        std::string file; // empty: no usable installer file
    };
    const Case cases[] = {
        {"/dl/", "http://h/a/Setup.dmg", "/dl/Setup.dmg"},
        {"/dl", "http://h/a/Setup.dmg", "/dl/Setup.dmg"},
        {"/dl/", "Setup.dmg", "/dl/Setup.dmg"},
        // The name comes from the path alone, percent-decoded: a signed link's query is no part of it.
        {"/dl/", "http://h/a/Setup.dmg?x=1&y=/z.dmg", "/dl/Setup.dmg"},
        {"/dl/", "http://h/a/Setup.dmg?X-Amz-Signature=ab%2Fc", "/dl/Setup.dmg"},
        {"/dl/", "https://h/a/Setup.dmg#top", "/dl/Setup.dmg"},
        {"/dl/", "http://h/a/My%20Setup%2B1.dmg?x=1", "/dl/My Setup+1.dmg"},
        {"/dl/", "Setup.dmg?x=1", "/dl/Setup.dmg"},
        {"/dl/", "http://h/a/...", "/dl/..."},
        {"~/dl/", "Setup.dmg", "~/dl/Setup.dmg"},
        // The download folder itself or its parent is no installer file.
        {"/dl/", "http://h/a/", ""},
        {"/dl/", "http://h/a/.", ""},
        {"/dl/", "http://h/a/..", ""},
        {"/dl/", "..", ""},
        {"/dl/", ".", ""},
        {"/dl/", "", ""},
        // Decoded, the name must still be a plain name.
        {"/dl/", "http://h/a/%2E%2E", ""},
        {"/dl/", "http://h/a/%2e", ""},
        {"/dl/", "http://h/a/..%2F..%2Fetc%2Fpasswd", ""},
        {"/dl/", "http://h/a/Setup%0A.dmg", ""},
        {"/dl/", "http://h/a/Setup%00.dmg", ""},
        {"/dl/", "http://h/a/Setup%zz.dmg", ""},
        {"/dl/", "http://h?x=/Setup.dmg", ""},
        {"/dl/", "http://h/?x=/Setup.dmg", ""},
    };
    // One manager serves all cases, and the folder is set again before each one, so no case
    // depends on the previous one.
    Manager manager("", "127.0.0.1:1", Manager::kNativePlatform);
    for (const Case& c : cases)
    {
        // SetDownloadDirectory returns true for every folder here, including "~/dl/".
        ASSERT_TRUE(manager.SetDownloadDirectory(c.directory));
        EXPECT_EQ(manager.GetOutputFileFromUrl(c.url), fs::path(c.file)) << c.directory << " " << c.url;
    }
}

TEST(ManagerRegistry, UnknownProductIsOutOfRangeForGetAndRefusedElsewhere)
{
    LogCapture log;
    log.Enable("update_manager", eLogDebug);
    {
        Manager manager("", "127.0.0.1:1", Manager::kNativePlatform);
        try
        {
            // GetProduct goes through map::at, so an unknown key throws std::out_of_range, whose
            // text comes from the standard library.
            manager.GetProduct("ABC", "soft");
            FAIL() << "no exception";
        }
        catch (const std::out_of_range& error)
        {
            EXPECT_STREQ(error.what(), "map::at:  key not found");
        }
        // The other calls on an unknown key return false, and state processing registers nothing.
        EXPECT_FALSE(manager.LaunchDownload(kKey, false));
        EXPECT_FALSE(manager.StopDownload(kKey, true));
        EXPECT_FALSE(manager.CancelDownload(kKey));
        EXPECT_FALSE(manager.IsDownloading(kKey));
        EXPECT_FALSE(manager.LaunchInstall(kKey, true));
        manager.ProcessState();
        manager.ProcessCompletedInstallers();
        EXPECT_TRUE(manager.GetProducts().empty());
    }
    log.Finish();
    // Both StopDownload and CancelDownload log the "stopping download" message, which is why it is
    // expected twice in a row.
    EXPECT_TRUE(InOrder(log.Messages(), {
                                            " Initialize UpdateManager",
                                            "Could not find product info for ABC while launching download",
                                            "Could not find product info for ABC while stopping download",
                                            "Could not find product info for ABC while stopping download",
                                            "Could not find product info for ABC while launching install",
                                            " Terminate UpdateManager",
                                        }));
}

TEST(ManagerRegistry, OfflineProductHasOnlyItsKeyAndVersionAndIsUnknown)
{
    ReleaseServer server;
    server.Publish(Release{});
    // Offline, adding the product must not contact the server at all.
    server.Http().ExpectNoRequests();
    Manager manager("", server.Host(), Manager::kNativePlatform);
    EventRecorder recorder(manager);
    // Online mode is switched off after construction and before the product is added.
    manager.SetOnlineMode(false);

    manager.AddProduct(kKey, "1.0");

    const ProductModel& product = manager.GetProduct(kKey);
    EXPECT_EQ(product.description.sku, "ABC");
    EXPECT_EQ(product.description.type, "soft");
    EXPECT_EQ(product.description.localVersion, "1.0");
    EXPECT_EQ(product.description.name, "");
    EXPECT_EQ(product.description.version, "");
    EXPECT_EQ(product.installer.GetStatus(), kUnknown);
    // A new key produces a "changed" event for the key, followed by a "list" event for the
    // registry.
    EXPECT_EQ(recorder.mEvents, (std::vector<std::string>{"changed ABC", "list"}));
}

TEST(ManagerRegistry, RefreshFillsTheDescriptionAndEvaluatesTheStatus)
{
    TempFolder folder;
    ReleaseServer server;
    Release release;
    server.Publish(release);
    LogCapture log;
    log.Enable("update_manager", eLogDebug);
    log.Enable("timing", eLogDebug);
    {
        Manager manager("", server.Host(), Manager::kNativePlatform);
        // A known folder makes the expected installer file predictable: the permalink's last
        // segment placed under it.
        ASSERT_TRUE(manager.SetDownloadDirectory((folder.Path("dl")).string()));
        EventRecorder recorder(manager);

        // Exactly one request for the latest release is expected while the product is added, and
        // VerifyRequests checks this below.
        server.Http().Expect(Get("/api/resources/soft/ABC/mac/latest"));
        manager.AddProduct("ABC", "soft", "1.0");

        const ProductModel& product = manager.GetProduct(kKey);
        EXPECT_EQ(product.description.name, "Product");
        EXPECT_EQ(product.description.version, "2.0");
        EXPECT_EQ(product.description.localVersion, "1.0");
        EXPECT_EQ(product.description.permalink, server.FileUrl("Product.dmg"));
        EXPECT_EQ(product.installer.GetFile(), folder.Path("dl") / "Product.dmg");
        EXPECT_EQ(product.installer.GetStatus(), kUpdateNeeded);
        EXPECT_EQ(recorder.mEvents, (std::vector<std::string>{"changed ABC", "list"}));
        server.Http().VerifyRequests();

        // Local version as new as the release: up to date, at the next refresh.
        manager.AddProduct(kKey, "2.0");
        EXPECT_EQ(manager.GetProduct(kKey).installer.GetStatus(), kUpToDate);
    }
    const std::string output = log.Finish();
    EXPECT_NE(output.find("ProcessProductInfo : "), std::string::npos);
    // The two AddProduct calls make two refreshes, and each refresh logs this line once.
    EXPECT_EQ(CountMessages(log.Messages(), " Getting descriptions for all products"), 2u);
    // This is the debug dump from the first refresh, taken with local version 1.0 and status
    // update needed.
    const std::string dump = "Data for Product:\n  URL:            " + server.FileUrl("Product.dmg") +
                             "\n  SKU:            ABC\n  Type:           soft\n  Local version:  1.0"
                             "\n  Latest Version: 2.0\n  Installer File: \"" +
                             (folder.Path("dl") / "Product.dmg").string() + "\"\n  Status:         update needed";
    EXPECT_NE(output.find("  Local computed data:"), std::string::npos);
    EXPECT_NE(output.find(dump), std::string::npos) << output;
}

TEST(ManagerRegistry, InitRegistersEveryScannedProductAndEvaluatesAll)
{
    TempFolder folder;
    const fs::path definition = folder.Path("scanner.json");
    // The scanner defines two products. A's rule file does not exist, so A is found as
    // "not_installed"; D has no rules.
    WriteFile(definition, R"({"scanner": [{"name": "A", "sku": "ABC", "rules": [{"file": "/nowhere/A.app"}]},
                                          {"name": "D", "sku": "DEF", "rules": []}]})");
    ReleaseServer server;
    server.Publish(Release{});
    Manager manager(definition.string(), server.Host(), Manager::kNativePlatform);
    // GHI is added offline so no request is made for it; Init then asks only for the two scanned
    // soft products.
    manager.SetOnlineMode(false);
    manager.AddProduct(ProductKey("GHI", ProductType::kFirmware), "1.0");
    manager.SetOnlineMode(true);
    EventRecorder recorder(manager);
    server.Http().Expect(Get("/api/resources/soft/ABC/mac/latest"));
    server.Http().Expect(Get("/api/resources/soft/DEF/mac/latest"));

    manager.Init();

    // Init keeps the firmware registered earlier and adds both scanned products, which makes 3.
    EXPECT_EQ(manager.GetProducts().size(), 3u);
    EXPECT_EQ(manager.GetProduct(kKey).description.localVersion, "not_installed");
    EXPECT_EQ(StatusOf(manager, kKey), kUpdateNeeded);
    EXPECT_EQ(StatusOf(manager, {"DEF", "soft"}), kUnknown);
    // Init sends one "changed" event per scanned product and a single "list" event at the end,
    // with nothing for GHI.
    EXPECT_EQ(recorder.mEvents, (std::vector<std::string>{"changed ABC", "changed DEF", "list"}));
}

TEST(ManagerRegistry, AddingAKeyTwiceKeepsItsModelAndJob)
{
    ReleaseServer server;
    server.Publish(Release{});
    Manager manager("", server.Host(), Manager::kNativePlatform);
    manager.AddProduct(kKey, "1.0");
    // The downloader job is compared after the second add, showing the model and its job are kept
    // rather than replaced.
    const auto job = manager.GetProduct(kKey).downloader;
    EventRecorder recorder(manager);

    manager.AddProduct(kKey, "1.5");

    EXPECT_EQ(manager.GetProducts().size(), 1u);
    EXPECT_EQ(manager.GetProduct(kKey).downloader, job);
    EXPECT_EQ(manager.GetProduct(kKey).description.localVersion, "1.5");
    // Only a "list" event is recorded for the second add of the same key.
    EXPECT_EQ(recorder.mEvents, (std::vector<std::string>{"list"}));
}

TEST(ManagerRegistry, FailedRefreshKeepsTheProductAndItsDescription)
{
    struct Case
    {
        HttpReply answer;
        std::string message;
    };
    // Each reply breaks the refresh differently: a 404 status, a body that is not JSON, an empty
    // resource list, and a list whose only resource has another sku.
    HttpReply missing;
    missing.status = 404;
    HttpReply notJson;
    notJson.body = "<html>";
    HttpReply emptyList;
    emptyList.body = R"({"total": 0, "resources": []})";
    HttpReply otherSku;
    otherSku.body =
        R"({"total": 1, "resources": [{"product_sku": "XYZ", "name": "N", "permalink": "p", "version": "3.0",
                        "resources_site_link": "s"}]})";
    const std::string invalidResponse =
        " Could not get product information for ABC: invalid response (no response or invalid json format";
    const Case cases[] = {
        {missing, " Could not get product information for ABC: the server answered 404 Not Found"},
        {notJson, invalidResponse},
        {emptyList, " Could not get product information for ABC: invalid resource data"},
        {otherSku, " Could not get product information for ABC: invalid description data"},
    };
    for (const Case& c : cases)
    {
        ReleaseServer server;
        server.Publish(Release{});
        LogCapture log;
        log.Enable("update_manager", eLogInfo);
        {
            Manager manager("", server.Host(), Manager::kNativePlatform);
            manager.AddProduct(kKey, "1.0");
            // The first add succeeded with the published release; the script affects only the
            // second refresh.
            server.Http().Script("/api/resources/soft/ABC/mac/latest", c.answer);

            manager.AddProduct(kKey, "1.1");

            const ProductModel& product = manager.GetProduct(kKey);
            // The failed refresh keeps version 2.0 from the first refresh but still takes the new
            // local version 1.1, so the status stays kUpdateNeeded.
            EXPECT_EQ(product.description.version, "2.0") << c.message;
            EXPECT_EQ(product.description.localVersion, "1.1") << c.message;
            EXPECT_EQ(product.installer.GetStatus(), kUpdateNeeded) << c.message;
        }
        log.Finish();
        // Each kind of failure must be logged exactly once.
        EXPECT_EQ(CountMessages(log.Messages(), c.message), 1u) << c.message;
    }
}

TEST(ManagerRegistry, UnreachableServerIsTriedOncePerRefresh)
{
    std::string unreachable;
    {
        // The server is opened only to obtain a loopback address, and it is closed by the end of
        // this block.
        LoopbackHttpServer closed;
        unreachable = closed.HostPort();
    }
    LogCapture log;
    log.Enable("update_manager", eLogInfo);
    log.Enable("web", eLogError);
    const std::map<ProductKey, std::string> products = {
        {{"A", "soft"}, "1.0"}, {{"B", "firmware"}, "1.0"}, {{"C", "soft"}, "1.0"}};
    {
        Manager manager("", unreachable, Manager::kNativePlatform);
        // The three products share one connection attempt per refresh. Two calls therefore give
        // two "Could not connect" lines and two "Error connecting to" lines, not six.
        manager.ProcessProductInfo(products);
        // The products are registered even though the server cannot be reached.
        EXPECT_EQ(manager.GetProducts().size(), 3u);
        manager.ProcessProductInfo(products);
    }
    log.Finish();
    EXPECT_EQ(CountMessages(log.Messages(), " Could not connect to resources server."), 2u);
    std::size_t attempts = 0;
    for (const std::string& message : log.Messages())
        attempts += message.rfind("Error connecting to ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(attempts, 2u);
}

TEST(ManagerRegistry, ProductsOfAnUnreachableServerAreUnknown)
{
    std::string unreachable;
    {
        LoopbackHttpServer closed;
        unreachable = closed.HostPort();
    }
    Manager manager("", unreachable, Manager::kNativePlatform);
    EventRecorder recorder(manager);
    manager.AddProduct({"A", "soft"}, "1.0");
    manager.AddProduct({"B", "manual"}, "1.0");
    EXPECT_EQ(StatusOf(manager, {"A", "soft"}), kUnknown);
    EXPECT_EQ(StatusOf(manager, {"B", "manual"}), kUnknown);
    // Each add produces its own "changed" and "list" events, and both products end up kUnknown.
    EXPECT_EQ(recorder.mEvents, (std::vector<std::string>{"changed A", "list", "changed B", "list"}));
}

TEST(ManagerRegistry, RefreshOfAnUnregisteredFirmwareRegistersNothing)
{
    LogCapture log;
    log.Enable("update_manager", eLogInfo);
    log.Enable("timing", eLogDebug);
    {
        Manager manager("", "127.0.0.1:1", Manager::kNativePlatform);
        EventRecorder recorder(manager);
        // Update on an unregistered firmware key still runs one refresh, but it neither throws nor
        // registers the key nor sends events.
        EXPECT_NO_THROW(manager.Update(ProductKey("ABC", ProductType::kFirmware)));
        EXPECT_TRUE(manager.GetProducts().empty());
        EXPECT_TRUE(recorder.mEvents.empty());
    }
    const std::string output = log.Finish();
    EXPECT_EQ(CountMessages(log.Messages(), " Getting descriptions for all products"), 1u);
    EXPECT_NE(output.find("ProcessProductInfo : "), std::string::npos);
}

TEST(ManagerRegistry, EvaluatingAnEmptyRangeStillReportsTheList)
{
    LogCapture log;
    log.Enable("update_manager", eLogDebug);
    {
        Manager manager("", "127.0.0.1:1", Manager::kNativePlatform);
        EventRecorder recorder(manager);
        // A new folder has every product evaluated: here none.
        ASSERT_TRUE(manager.SetDownloadDirectory("/dl/"));
        EXPECT_EQ(recorder.mEvents, (std::vector<std::string>{"list"}));
        // The same folder again: nothing is evaluated.
        recorder.mEvents.clear();
        // Setting the same folder again returns true but triggers no evaluation or events.
        EXPECT_TRUE(manager.SetDownloadDirectory("/dl/"));
        EXPECT_TRUE(recorder.mEvents.empty());
    }
    log.Finish();
    // A single dump header across both calls shows that only the first call evaluated anything.
    EXPECT_EQ(CountMessages(log.Messages(), "  Local computed data:"), 1u);
}

TEST(ManagerRegistry, LatestReleaseForAnotherSystemIsNotSupported)
{
    TempFolder folder;
    ReleaseServer server;
    Release release;
    // The release carries an extra platform_max_version field that the native platform does not
    // satisfy, so the product gets kOsNotSupported.
    release.extraJson = R"("platform_max_version": "abc", )";
    server.Publish(release);
    Manager manager("", server.Host(), Manager::kNativePlatform);
    // The download folder is the temp folder itself, so the Product.dmg written there below is the
    // product's installer file.
    ASSERT_TRUE(manager.SetDownloadDirectory(folder.Path("Product.dmg").parent_path().string()));
    manager.AddProduct(kKey, "1.0");
    EXPECT_EQ(StatusOf(manager, kKey), kOsNotSupported);

    // A partial download keeps its status whatever the release supports.
    WriteFile(folder.Path("Product.dmg"), release.content.substr(0, 100));
    // With only the first 100 bytes of the release present as the installer file, the refresh
    // reports kDownloadPaused rather than kOsNotSupported.
    manager.AddProduct(kKey, "1.0");
    EXPECT_EQ(StatusOf(manager, kKey), kDownloadPaused);
}
} // namespace
} // namespace Velmora::Testing
