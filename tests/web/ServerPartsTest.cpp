// The pieces of the HTTP server that need no connection: form decoding,
// the client page fallbacks, the Web Start arguments and the status port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "base/Thread.h"
#include "config/Config.h"
#include "web/HTTPServer.h"
#include "web/Status.h"

namespace {

// Separators are recognised before escapes are decoded: a bare "&" ends a field and becomes a line
// feed, while "%26" yields a literal "&" inside the value. Each byte outside ASCII turns into "_",
// so the two bytes %C3%B6 give "__". CR LF and a lone CR both come out as one line feed, and an
// incomplete or non-hex escape stays as typed.
TEST(DecodeForm, Table) {
    struct Case {
        std::string body, decoded;
    } cases[] = {
        {"a=1&b=2", "a=1\nb=2"},
        {"text=two+words", "text=two words"},
        {"p=%41%62%3d%26", "p=Ab=&"},
        {"u=%C3%B6", "u=__"},
        {"l=x%0D%0Ay%0Dz", "l=x\ny\nz"},
        {"bad=%G1%4", "bad=%G1%4"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(HTTPServer::decodeForm(c.body), c.decoded) << c.body;
}

TEST(ClientPages, FallBackWhenDownloadsAreMissing) {
    std::string root = std::filesystem::temp_directory_path() / ("kiln-client-" + std::to_string(getpid()));
    std::filesystem::create_directories(root + "/Flintdesk/4pluginRSA");
    std::filesystem::create_directories(root + "/Flintdesk/4netscape");
    const std::string info = "/Flintdesk/4pluginRSA/info.html";
    // A page that is no client page passes through, even though the root holds no such file.
    EXPECT_EQ(HTTPServer::clientPage("/status.html", root), "/status.html");
    EXPECT_EQ(HTTPServer::clientPage("/Flintdesk/4MJR.html", root), info);
    EXPECT_EQ(HTTPServer::clientPage("/Flintdesk/4netscape.html", root), info);
    std::ofstream(root + "/Flintdesk/4pluginRSA/Flintdesk.jar") << "jar";
    // The last part of the path picks the client: "/x/" does not exist, yet the files are looked
    // up below /Flintdesk.
    EXPECT_EQ(HTTPServer::clientPage("/x/4pluginIE.html", root), info);  // no version marker yet
    // The marker is empty; its name in the directory is enough.
    std::ofstream(root + "/Flintdesk/4pluginRSA/version-2.6.91c") << "";
    EXPECT_EQ(HTTPServer::clientPage("/x/4pluginIE.html", root), "/x/4pluginIE.html");
    // With the plugin's files complete but no swing.jar, this page falls back to swing.html and no
    // longer to the info page.
    EXPECT_EQ(HTTPServer::clientPage("/Flintdesk/4netscape.html", root), "/Flintdesk/4netscape/swing.html");
    std::ofstream(root + "/Flintdesk/4netscape/swing.jar") << "jar";
    EXPECT_EQ(HTTPServer::clientPage("/Flintdesk/4netscape.html", root), "/Flintdesk/4netscape.html");
    std::filesystem::remove_all(root);
}

TEST(WebStart, ArgumentsGoBeforeTheFirstArgumentOfTheSameClient) {
    // Each argument is escaped and ends with a line break and two tabs, so the text fits directly
    // before an existing <argument>.
    EXPECT_EQ(HTTPServer::jnlpArguments("a&<b>"), "<argument>a</argument>\n\t\t<argument>&lt;b&gt;</argument>\n\t\t");
    // The offer is kept under the client's address in state shared by the whole process, which is
    // how the later calls find it.
    HTTPServer::offerJnlpArguments("x&y", "10.0.0.1");
    time_t now = time(nullptr);
    const std::string descriptor = "<jnlp><argument>z</argument></jnlp>";
    std::string page = descriptor;
    HTTPServer::insertJnlpArguments(page, "10.0.0.1", now);
    EXPECT_EQ(page, "<jnlp><argument>x</argument>\n\t\t<argument>y</argument>\n\t\t<argument>z</argument></jnlp>");
    std::string other = descriptor;
    HTTPServer::insertJnlpArguments(other, "10.0.0.2", now);
    EXPECT_EQ(other, descriptor);
    std::string late = descriptor;
    HTTPServer::insertJnlpArguments(late, "10.0.0.1", now + 20);
    EXPECT_EQ(late, descriptor);
}

}  // namespace

namespace {

// The status port's thread runs for the rest of the process, as in the daemon.
TEST(StatusPort, SendsBrowsersToTheStatusPage) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname() reads it back into address, which
    // later serves as the target of connect(), and closing the probe frees the port for the
    // server.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    close(probe);
    ASSERT_EQ(Thread::launch(std::make_unique<StatusServer>(port)), 0);

    std::string received;
    // The new thread may not be listening yet, so a refused connection is tried again with a fresh
    // socket every 20 ms, for about two seconds in all.
    for (int attempt = 0; attempt < 100 && received.empty(); ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            usleep(20000);
            continue;
        }
        // The port in the Host header differs from the main port on purpose: the redirect must
        // keep the name and replace 999 by portNo.
        std::string request = "GET /whatever HTTP/1.0\r\nHost: kiln.example:999\r\n\r\n";
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        char block[4096];
        // The answer ends when the server closes the connection; until then read() blocks.
        ssize_t n;
        while ((n = read(fd, block, sizeof block)) > 0) received.append(block, static_cast<size_t>(n));
        close(fd);
    }
    int mainPort = Config::current()->getActiveInt("portNo");
    EXPECT_TRUE(received.starts_with("HTTP/1.0 301 Moved Permanently\r\nLocation: http://kiln.example:" +
                                     std::to_string(mainPort) + "/status.html\r\n"))
        << received;
}

}  // namespace
