/*
 * Publishes one product release under a static web server's document root. Publish validates each
 * field that becomes a path or URL segment and loads the optional signing key. It then copies the
 * installer into api/resources/<type>/<sku>/<platform> and computes size and MD5 from that copy.
 * When a key is given, it also computes the SHA-256 and an Ed25519 signature over a release
 * statement. Document turns these facts into the JSON resource list, which is written as 'latest'
 * beside the installer. Both files go through Replace's temporary-file-then-rename step.
 */
#include "tools/publish/ResourceListPublisher.h"

#include "platform/release/ReleaseSignature.h"
#include "tools/publish/ReleaseSigner.h"
#include "updatemanager/src/resources/Check.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "basictools/Digest.h"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Velmora::Publish
{
namespace
{
// A value that becomes one element of a URL path and of a file path.
void CheckSegment(const std::string& what, const std::string& value)
{
    // Rejects names that would change the path or URL: '..' would climb a folder, 'a/b' would add
    // one and 'my app' holds a blank.
    if (value.empty() || value == "." || value == ".." || value.find_first_of("/\\?#%\"' \t\r\n") != std::string::npos)
        throw std::runtime_error(what + " must be a plain name without '/', blanks, quotes, '?', '#' or '%': '" +
                                 value + "'");
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            throw std::runtime_error(what + " must not contain control characters");
}

void CheckText(const std::string& what, const std::string& value)
{
    // Only emptiness and control characters are refused; any other text, blanks included, is
    // accepted.
    if (value.empty())
        throw std::runtime_error(what + " is required");
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            throw std::runtime_error(what + " must not contain control characters");
}

std::string Md5Of(const fs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    Digest digest(Digest::Algorithm::kMd5);
    char buffer[64 * 1024];
    // The last chunk is usually short: read fails at end of file yet gcount is above zero, so that
    // chunk is still hashed before the loop ends.
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0)
        digest.Update(buffer, static_cast<std::size_t>(in.gcount()));
    // bad() is set only by a real read error; reaching end of file sets eof and fail, which are
    // expected here.
    if (in.bad())
        throw std::runtime_error("cannot read " + file.string());
    return digest.HexDigest();
}

// Writes next to the destination, then renames, so that readers never see a partial file.
void Replace(const fs::path& destination, const std::function<void(const fs::path&)>& write)
{
    // The temporary sits in the destination's own folder, so the rename stays within one file
    // system; for example, latest is first written as .publishing-latest.
    const fs::path temporary = destination.parent_path() / (".publishing-" + destination.filename().string());
    try
    {
        write(temporary);
        fs::rename(temporary, destination);
    }
    catch (...)
    {
        // Cleanup errors are ignored so that the original exception is the one rethrown.
        boost::system::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}
} // namespace

ResourceListPublisher::ResourceListPublisher(fs::path documentRoot, std::string baseUrl)
    : mDocumentRoot(std::move(documentRoot)), mBaseUrl(std::move(baseUrl))
{
    while (!mBaseUrl.empty() && mBaseUrl.back() == '/')
        mBaseUrl.pop_back();
}

pt::ptree ResourceListPublisher::Document(const Release& release, const std::string& permalink, std::uintmax_t size,
                                          const std::string& checksum, const std::string& sha256,
                                          const std::string& signature) const
{
    pt::ptree entry;
    entry.put("product_sku", release.sku);
    entry.put("name", release.name);
    entry.put("permalink", permalink);
    entry.put("version", release.version);
    // With no product page, the entry points at the site root, which is the base URL plus '/'.
    if (!release.productPage.empty())
        entry.put("links.product_page.href", release.productPage);
    else
        entry.put("resources_site_link", mBaseUrl + "/");
    if (!release.osMinVersion.empty())
        entry.put("platform_min_version", release.osMinVersion);
    if (!release.osMaxVersion.empty())
        entry.put("platform_max_version", release.osMaxVersion);
    if (!release.osDisplayVersion.empty())
        entry.put("platform_display_version", release.osDisplayVersion);
    entry.put("size", size);
    entry.put("checksum", checksum);
    if (!signature.empty())
    {
        entry.put("sha256", sha256);
        entry.put("signature", signature);
    }

    pt::ptree resources;
    // A child with an empty key makes write_json output resources as a JSON array.
    resources.push_back({"", entry});
    pt::ptree document;
    document.put("total", 1);
    document.add_child("resources", resources);
    return document;
}

fs::path ResourceListPublisher::Publish(const Release& release) const
{
    CheckSegment("the SKU", release.sku);
    CheckSegment("the type", release.type);
    CheckSegment("the platform", release.platform);
    CheckText("the name", release.name);
    CheckText("the version", release.version);
    if (mBaseUrl.empty())
        throw std::runtime_error("the base URL is required");
    if (!fs::is_regular_file(release.installer))
        throw std::runtime_error("the installer " + release.installer.string() + " is not a regular file");
    const std::string fileName = release.installer.filename().string();
    CheckSegment("the installer's file name", fileName);
    // 'latest' is the document's name in the same folder, so an installer with that name would be
    // overwritten by the document.
    if (fileName == "latest")
        throw std::runtime_error("the installer must not be named 'latest'");

    // Read before anything is written: a bad key leaves the previous release served.
    std::unique_ptr<ReleaseSigner> signer;
    if (!release.signKey.empty())
        signer = std::make_unique<ReleaseSigner>(release.signKey);

    // Type soft, SKU ABC and platform mac give api/resources/soft/ABC/mac, used both under the
    // root and in the permalink.
    const std::string relative = "api/resources/" + release.type + "/" + release.sku + "/" + release.platform;
    const fs::path folder = mDocumentRoot / relative;
    fs::create_directories(folder);

    const fs::path installer = folder / fileName;
    Replace(installer, [&release](const fs::path& target) {
        fs::copy_file(release.installer, target, fs::copy_options::overwrite_existing);
    });
    // Size and checksum are those of the file the server delivers.
    const std::uintmax_t size = fs::file_size(installer);
    const std::string checksum = Md5Of(installer);
    std::string sha256;
    std::string signature;
    if (signer)
    {
        sha256 = UpdateManager::Check::ComputeDigest(installer, Velmora::Digest::Algorithm::kSha256);
        const std::string statement =
            Platform::ReleaseStatement({release.type, release.sku, release.platform, release.version, size, sha256});
        // An empty statement means the facts cannot be stated for signing; the document is written
        // last, so the previous 'latest' stays in place.
        if (statement.empty())
            throw std::runtime_error("cannot sign: the release's facts hold a character that cannot be signed");
        signature = signer->Sign(statement);
    }

    const fs::path document = folder / "latest";
    const pt::ptree tree =
        Document(release, mBaseUrl + "/" + relative + "/" + fileName, size, checksum, sha256, signature);
    Replace(document, [&tree](const fs::path& target) {
        std::ofstream out(target.string(), std::ios::binary | std::ios::trunc);
        pt::write_json(out, tree);
        // Closing before the check makes a failed flush show as a bad stream, so a short file is
        // never renamed into place.
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + target.string());
    });
    return document;
}
} // namespace Velmora::Publish
