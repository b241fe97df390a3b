/*
 * Finds the trust store's files and directories and reads the CERTIFICATE sections in them into a
 * list of DER blobs. trust_store_locations() chooses the places, then load_root_certificates()
 * runs one Collector over the files first and the directories after, which drops repeated paths
 * and repeated certificates across all of them. A file that cannot be used adds a RootLoadError
 * and the load goes on, so a result may hold both certificates and errors.
 */
#include "quorvelin/core/tls/root_certificate_loader.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <set>
#include <span>

#include "quorvelin/core/tls/pem_reader.hpp"

namespace quorvelin::core {

namespace {

// A variable set to an empty string gives an engaged optional, so it still counts as an override
// in trust_store_locations().
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Empty entries are dropped: "/a::/b" yields "/a" and "/b". Because end is capped at list.size(),
// start passes the size after the last entry and the loop stops.
std::vector<std::string> split_path_list(const std::string& list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto end = std::min(list.find(':', start), list.size());
        if (end > start) {
            out.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

std::string escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

class Collector {
  public:
    explicit Collector(LoadedRootCertificates& out) : out_(out) {}

    void read_file(const std::filesystem::path& path) {
        std::error_code ec;
        // Hashed directories name each file twice, through a link and by its own name.
        if (const auto canonical = std::filesystem::canonical(path, ec);
            !ec && !read_files_.insert(canonical).second) {
            return;
        }
        // A path that canonical() could not resolve also arrives here and is recorded as an error.
        if (!std::filesystem::is_regular_file(path, ec)) {
            error(path, ec ? ec.message() : std::string("not a regular file"));
            return;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error(path, "cannot open file");
            return;
        }
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        if (in.bad()) {
            error(path, "read failed");
            return;
        }
        PemReader reader(bytes);
        for (;;) {
            auto section = reader.next();
            if (!section) {
                // Certificates found before the bad section are kept; the rest of the file is
                // given up, whatever the label of that section.
                error(path, pem_error_text(section.error()));
                return;
            }
            if (!*section) {
                return;
            }
            if ((*section)->label == "CERTIFICATE") {
                std::vector<std::uint8_t> der((*section)->contents.begin(),
                                              (*section)->contents.end());
                // Compares whole DER encodings, so a certificate present in several files is kept
                // once, at its first place.
                if (seen_.insert(der).second) {
                    out_.certificates.push_back(std::move(der));
                }
            }
        }
    }

    void read_directory(const std::filesystem::path& directory) {
        std::error_code ec;
        std::filesystem::directory_iterator it(directory, ec);
        if (ec) {
            error(directory, ec.message());
            return;
        }
        std::vector<std::filesystem::path> files;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) {
                error(directory, ec.message());
                break;
            }
            // Subdirectories, broken links and entries whose type cannot be read are passed over
            // without an error.
            std::error_code type_ec;
            if (it->is_regular_file(type_ec)) {  // follows symbolic links
                files.push_back(it->path());
            }
        }
        std::ranges::sort(files);  // a stable order whatever the file system's
        for (const auto& file : files) {
            read_file(file);
        }
    }

  private:
    void error(const std::filesystem::path& path, std::string message) {
        out_.errors.push_back(RootLoadError{path.string(), std::move(message)});
    }

    LoadedRootCertificates& out_;
    std::set<std::vector<std::uint8_t>> seen_;
    std::set<std::filesystem::path> read_files_;
};

}  // namespace

TrustStoreLocations trust_store_locations(const std::optional<std::string>& cert_file,
                                          const std::optional<std::string>& cert_dir) {
    TrustStoreLocations locations;
    // One override is enough to put both defaults aside: with only cert_file given, no directory
    // is searched.
    if (cert_file || cert_dir) {
        if (cert_file) {
            locations.files.push_back(*cert_file);
        }
        if (cert_dir) {
            locations.directories = split_path_list(*cert_dir);
        }
        return locations;
    }
    // The distribution's bundle holds what its hashed directory holds; read the directory only
    // when there is no bundle.
    std::error_code ec;
    // A failing exists() call counts as no bundle, since ec is not looked at.
    if (std::filesystem::exists(X509_get_default_cert_file(), ec)) {
        locations.files.emplace_back(X509_get_default_cert_file());
    } else {
        locations.directories = split_path_list(X509_get_default_cert_dir());
    }
    return locations;
}

TrustStoreLocations platform_trust_store_locations() {
    return trust_store_locations(environment("SSL_CERT_FILE"), environment("SSL_CERT_DIR"));
}

LoadedRootCertificates load_root_certificates(const TrustStoreLocations& locations) {
    LoadedRootCertificates out;
    Collector collector(out);
    for (const auto& file : locations.files) {
        collector.read_file(file);
    }
    for (const auto& directory : locations.directories) {
        collector.read_directory(directory);
    }
    return out;
}

std::string root_load_errors_debug(const std::vector<RootLoadError>& errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // Doubled braces print as single ones, giving [RootLoadError { path: "/a", message: "read
        // failed" }]; without errors the text is [].
        out += std::format("{}RootLoadError {{ path: \"{}\", message: \"{}\" }}", i ? ", " : "",
                           escape(errors[i].path), escape(errors[i].message));
    }
    out += "]";
    return out;
}

}  // namespace quorvelin::core
