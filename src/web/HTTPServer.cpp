#include "web/HTTPServer.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/AuthFailures.h"
#include "base/BufferedInputStream.h"
#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/PrintWriter.h"
#include "base/Socket.h"
#include "base/TextCodes.h"
#include "base/TimeFormat.h"
#include "config/Config.h"
#include "config/HtmlText.h"
#include "config/Settings.h"
#include "process/Process.h"
#include "protocol/Connections.h"
#include "recording/FromConfig.h"
#include "recording/WriterStatus.h"
#include "web/DocumentPath.h"
#include "web/EventStream.h"
#include "web/FileCache.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/ServiceEndpoints.h"
#include "web/Status.h"
#include "web/Templates.h"

namespace {

// The rest of the keyword line is at most this long; anything beyond belongs
// to the command connection.
constexpr int maxKeywordLineRest = 4096;
// How long to wait for the end of a keyword line that arrives in pieces.
constexpr int keywordLineWaitMs = 1000;
// How long a form's body may take to arrive.
constexpr int bodyWaitMs = 30000;
constexpr int jnlpWaitSeconds = 10;
constexpr int jnlpKeepSeconds = 20;

std::atomic<long> statusPageCounter{0};

std::mutex jnlpLock;  // guards the three pending fields
std::string pendingJnlpArguments;
std::string pendingJnlpClient;
time_t pendingJnlpTime = 0;

// Consumes the rest of the keyword line (through its line end) and returns
// every byte the markable input still buffers behind it.
std::string takeCommandBytes(StreamByteSource& source) {
    BufferedInputStream& in = source.stream();
    auto next = [&]() -> int {
        if (source.hasPending()) return source.read();
        if (in.buffered() == 0 && !in.waitReadable(keywordLineWaitMs)) return -1;
        return in.readByte();
    };
    int c = 0;
    for (int n = 0; n < maxKeywordLineRest; ++n) {
        c = next();
        if (c < 0 || c == '\n' || c == '\r') break;
    }
    std::string pending;
    if (c == '\r' && in.buffered() > 0) {
        int after = in.readByte();
        if (after != '\n') pending += static_cast<char>(after);
    }
    while (in.buffered() > 0) pending += static_cast<char>(in.readByte());
    return pending;
}

bool isTemplate(std::string_view path) {
    return path.ends_with(".html") || path.ends_with(".htm") || path.ends_with(".jnlp");
}

// The locales the browser accepts, in order of preference.
std::vector<std::string> acceptedLocalesOf(const HTTPRequest& request) {
    std::vector<std::string> locales;
    for (const AcceptLanguage::Entry& entry : request.getAcceptLanguage().entries())
        locales.push_back(entry.hasCountry() ? entry.languageText() + "_" + entry.countryText() : entry.languageText());
    return locales;
}

// The locales to look pages and dictionaries up with: the accepted ones, a
// locale with a country followed by its language alone, so that "de-AT"
// still finds the German pages and dictionary.
std::vector<std::string> localesOf(const HTTPRequest& request) {
    std::vector<std::string> locales;
    auto add = [&locales](std::string locale) {
        if (std::find(locales.begin(), locales.end(), locale) == locales.end()) locales.push_back(std::move(locale));
    };
    for (const AcceptLanguage::Entry& entry : request.getAcceptLanguage().entries()) {
        if (entry.hasCountry()) add(entry.languageText() + "_" + entry.countryText());
        add(entry.languageText());
    }
    return locales;
}

// The operator saved the writers page: writers out of service may take
// orders again.
void putWritersBackInService() {
    for (int n = 0; n < WriterStatus::count; ++n) {
        WriterHealth& health = WriterStatus::at(n).health;
        if (!health.outOfService()) continue;
        health.putBack();
        Log::write(1, "writer " + std::to_string(n + 1) + " back in service");
    }
}

// Installs a reloaded configuration when no command connection is open.
void requestReload() {
    if (Connections::reloadWhenIdle) Connections::reloadWhenIdle();
}

}  // namespace

std::string HTTPServer::decodeForm(std::string_view body) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '&') {
            out += '\n';
        } else if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < body.size() && kiln::hexDigitValue(body[i + 1]) >= 0 && kiln::hexDigitValue(body[i + 2]) >= 0) {
            int value = kiln::hexDigitValue(body[i + 1]) * 16 + kiln::hexDigitValue(body[i + 2]);
            out += value >= 128 ? '_' : static_cast<char>(value);
            i += 2;
        } else {
            out += c;
        }
    }
    // Line ends of text fields arrive encoded ("%0D%0A"), so they are
    // normalised after decoding.
    std::string lines;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r') {
            lines += '\n';
            if (i + 1 < out.size() && out[i + 1] == '\n') ++i;
        } else {
            lines += out[i];
        }
    }
    return lines;
}

std::string HTTPServer::clientPage(const std::string& path, const std::string& httpDir) {
    std::string page = path;
    bool clientPage = false;
    if (page == "/Flintdesk/4netscape.html") {
        clientPage = true;
        if (!pathExists(joinPath(httpDir, "Flintdesk/4netscape/swing.jar"))) page = "/Flintdesk/4netscape/swing.html";
    }
    // The Web Start descriptor starts the signed plug-in's archive.
    if (page.ends_with("/4MJR.html") || page.ends_with("/4pluginIE.html") || page.ends_with("/4pluginRSA.html") ||
        page == "/Flintdesk/Flintdesk.jnlp")
        clientPage = true;
    if (!clientPage) return page;

    std::string version(HTTPResponse::serverVersion);
    while (!version.empty() && version.back() >= 'a' && version.back() <= 'z') version.pop_back();
    std::string marker = joinPath(httpDir, "Flintdesk/4pluginRSA/version-" + version);
    bool haveMarker = pathExists(marker);
    for (char letter = 'a'; !haveMarker && letter <= 'z'; ++letter) haveMarker = pathExists(marker + letter);
    if (!pathExists(joinPath(httpDir, "Flintdesk/4pluginRSA/Flintdesk.jar")) || !haveMarker)
        page = "/Flintdesk/4pluginRSA/info.html";
    return page;
}

std::string HTTPServer::jnlpArguments(std::string_view query) {
    std::string arguments;
    size_t start = 0;
    for (;;) {
        size_t end = query.find('&', start);
        std::string_view part = query.substr(start, end == std::string_view::npos ? query.npos : end - start);
        arguments += "<argument>" + escapeHtml(part) + "</argument>\n\t\t";
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return arguments;
}

void HTTPServer::offerJnlpArguments(std::string_view query, const std::string& client) {
    std::unique_lock<std::mutex> guard(jnlpLock);
    while (!pendingJnlpArguments.empty() && ::time(nullptr) - pendingJnlpTime <= jnlpWaitSeconds) {
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        guard.lock();
    }
    pendingJnlpArguments = jnlpArguments(query);
    pendingJnlpClient = client;
    pendingJnlpTime = ::time(nullptr);
}

void HTTPServer::insertJnlpArguments(std::string& page, const std::string& client, time_t now) {
    std::lock_guard<std::mutex> guard(jnlpLock);
    if (pendingJnlpClient != client || pendingJnlpArguments.empty() || now - pendingJnlpTime >= jnlpKeepSeconds)
        return;
    size_t first = page.find("<argument>");
    if (first == std::string::npos) return;
    page.insert(first, pendingJnlpArguments);
    Log::write(1, "Insert args: " + pendingJnlpArguments);
}


HTTPResponse HTTPServer::serve(HTTPRequest& request, std::string uri, bool formApplied, bool supportFormFailed,
                               bool postAnswer, const RefusedForm* refused) {
    ConfigSnapshot config = Config::current();
    std::string httpDir = config->getActiveValue("httpDir");

    PageContext context;
    if (uri.starts_with("/status.html?interval=")) {
        std::string digits = uri.substr(22);
        int interval = 0;
        // Digits only; the first other character ends the number. A day at most.
        for (char c : digits) {
            if (c < '0' || c > '9' || interval > 86400) break;
            interval = interval * 10 + (c - '0');
        }
        context.refreshInterval = std::min(interval, 86400);
        uri = "/status.html";
    }
    if (size_t jnlp = uri.find(".jnlp?"); jnlp != std::string::npos) {
        offerJnlpArguments(std::string_view(uri).substr(jnlp + 6), socket_.getPeerAddress());
        uri.resize(jnlp + 5);
    }

    DocumentPath document = resolveDocument(httpDir, request.getHost(), uri);
    if (document.kind == DocumentPath::Kind::Redirect) return HTTPResponse::redirect(document.location);
    // The client's documentation lives at the project's home page, when one is set.
    std::string projectHome = removeTrailingSlashes(config->getActiveValue("projectHomeURL"));
    if (document.kind == DocumentPath::Kind::NotFound && document.path.starts_with("/Flintdesk/doc/") &&
        !projectHome.empty())
        return HTTPResponse::redirect(projectHome + document.path);
    if (!isTemplate(document.path)) {
        if (document.kind != DocumentPath::Kind::File) return HTTPResponse::notFound();
        if (request.getIfModifiedSince() != 0 && Log::traceEnabled("HTTPRequest2"))
            Log::trace("HTTPRequest2", "ifModifiedSince = " + formatTimestamp(request.getIfModifiedSince()));
        HTTPResponse response;
        response.setFile(document.file, request.getIfModifiedSince());
        return response;
    }
    if (document.file.empty()) return HTTPResponse::notFound();

    context.path = document.path;
    context.file = document.file;
    context.documentRoot = document.root;
    context.httpDir = httpDir;
    context.host = request.getHost();
    context.clientAddress = socket_.getPeerAddress();
    context.locales = localesOf(request);
    context.acceptedLocales = acceptedLocalesOf(request);
    // "x_en.html" of an untranslated page is the original: shown in English.
    if (isUntranslatedOriginal(document.file)) context.locales = {"en"};
    context.language = request.getAcceptLanguage().getLanguage(httpDir);
    context.country = request.getAcceptLanguage().getCountry();
    context.formApplied = formApplied;
    context.supportFormFailed = supportFormFailed;
    context.refused = refused;

    LocalizedText localized = readLocalized(document.root, document.file, context.locales);
    if (!localized.found) return HTTPResponse::notFound();
    if (localized.variant) {
        CachedFile original = FileCache::instance().read(document.root, document.file);
        context.outdated = original.exists() && localized.modified < original.modified;
    }
    std::string page = std::move(localized.text);

    if (context.path == "/about.html") {
        page = Status::aboutPage();
    } else if (context.path == "/status.html") {
        std::string language = pageLanguage(context.locales, httpDir);
        std::optional<PinnedConfig> reloaded;
        if (postAnswer && config->error().level >= Config::fileErrorLevel) {
            // The answer to a form tries the faulty configuration again
            // here (a plain view did so before its page was begun); the rest
            // of the page shows what the reload left.
            ConfigSnapshot before = Config::latest();
            requestReload();
            if (ConfigSnapshot after = Config::latest(); after != before) {
                config = after;
                reloaded.emplace(std::move(after));
            }
        }
        HTTPServer::replace(page, "@STATUSNO@", std::to_string(++statusPageCounter));
        HTTPServer::replace(page, "<!-- connects -->", Status::connectsBlock());
        HTTPServer::replace(page, "<!-- sessions -->", Status::historyBlock(language));
        if (page.find("<!-- queue -->") != std::string::npos)
            HTTPServer::replace(page, "<!-- queue -->", Status::queueBlock(Status::waitingOrders(), language));
        HTTPServer::replace(page, "<!-- statistics -->", Status::statisticsBlock());
        HTTPServer::replace(page, "<!-- store -->", Status::storeBlock());
        HTTPServer::replace(page, "<!-- writers -->", Status::writersBlock());
    } else if (context.path == "/config.html") {
        HTTPServer::replace(page, "<!-- config -->", settingsListing(*config));
    }

    if (context.editorPage()) applyEditorMarkers(page, context, *config);
    applyDirectoryListing(page, context);
    if (!context.path.ends_with(".jnlp")) labelTableCells(page);
    applyFrameMarkers(page, context, *config);
    bool descriptor = context.path.ends_with(".jnlp");
    if (descriptor) insertJnlpArguments(page, context.clientAddress, ::time(nullptr));

    HTTPResponse response;
    response.setContent(std::move(page), descriptor ? "application/x-java-jnlp-file; charset=utf-8"
                                                    : "text/html; charset=utf-8");
    response.setLanguage(pageLanguage(context.locales, httpDir));
    return response;
}

HTTPResponse HTTPServer::notFoundPage(HTTPRequest& request) {
    HTTPResponse response = HTTPResponse::notFound();
    try {
        PinnedConfig pinned;
        const ConfigSnapshot configSnapshot = Config::current();
        const Config& config = *configSnapshot;
        PageContext context;
        context.httpDir = config.getActiveValue("httpDir");
        context.documentRoot = documentRoot(context.httpDir, request.getHost());
        context.path = "/notFound.html";
        context.file = joinPath(context.documentRoot, "notFound.html");
        context.host = request.getHost();
        context.clientAddress = socket_.getPeerAddress();
        context.locales = localesOf(request);
        LocalizedText localized = readLocalized(context.documentRoot, context.file, context.locales);
        if (!localized.found) return response;
        std::string page = std::move(localized.text);
        applyFrameMarkers(page, context, config);
        response.setContent(std::move(page), "text/html; charset=utf-8");
        response.setLanguage(pageLanguage(context.locales, context.httpDir));
    } catch (const Exception& e) {
        Log::write(6, "HTTPServer::notFoundPage(): " + e.message());
    }
    return response;
}

HTTPServer::Body HTTPServer::readBody(StreamByteSource& source, int length) {
    Body body;
    if (length <= 0) return body;
    // Refused before a byte of it is read: nothing beyond the bound is taken.
    if (length > maxBodyLength) {
        body.status = 413;
        return body;
    }
    int pieceWaitMs = Config::current()->getActiveMilliseconds("httpBodyTimeout");
    std::string& text = body.text;
    BufferedInputStream& in = source.stream();
    if (source.hasPending()) text += static_cast<char>(source.read());
    while (static_cast<int>(text.size()) < length && in.buffered() > 0) text += static_cast<char>(in.readByte());
    char block[4096];
    while (static_cast<int>(text.size()) < length) {
        int ready = waitReadable(in.getFd(), pieceWaitMs);
        if (ready <= 0) {
            body.status = ready == 0 ? 408 : 400;
            break;
        }
        size_t want = std::min<size_t>(sizeof block, static_cast<size_t>(length) - text.size());
        ssize_t n = readRetry(in.getFd(), block, want);
        if (n <= 0) {
            body.status = 400;
            break;
        }
        text.append(block, static_cast<size_t>(n));
    }
    return body;
}

HTTPResponse HTTPServer::configurationPost(HTTPRequest& request, StreamByteSource& source) {
    const std::string& path = request.getURI();
    Log::write(2, "POST " + path);
    // The whole form is in before the configuration is copied for it, so
    // that a slow or stalled sender holds up no other form.
    Body body = readBody(source, request.getContentLength());
    if (body.status != 0) return refuse(body.status, body.refusal());
    std::string form = decodeForm(body.text);
    bool support = path.find("/support.html") != std::string::npos;
    const ConfigSnapshot config = Config::current();
    if (!config->editorPasswordMatches(form)) {
        Log::write(5, "HTTPServer::run(): Invalid password");
        editorPasswordRefused_ = true;
        RefusedForm refused = config->refusedForm(form);
        return serve(request, support ? "/support.html" : path, false, support, true, &refused);
    }
    try {
        // The form is applied to a copy, which takes the configuration's
        // place with the values it committed (a file value waits there for
        // the reload). The answer page shows the form as it was taken, or
        // what the reload it asked for installed.
        ConfigSnapshot shown;
        std::optional<std::string> failure;
        ConfigSnapshot committed = Config::update([&](Config& next) {
            try {
                next.applyEditorForm(form);
            } catch (const Exception& e) {
                failure = e.message();
            }
            shown = next.copy();
            next.resetEditorValues();
        });
        bool applied = !failure;
        bool supportFailed = false;
        std::string uri = path;
        if (applied) {
            try {
                if (path.find("/writers.html") != std::string::npos) putWritersBackInService();
                // The support settings are applied like every other change, so
                // that a raised log level takes effect (and the notice stays
                // until it has).
                requestReload();
                if (ConfigSnapshot reloaded = Config::latest(); reloaded != committed) shown = reloaded;
            } catch (const Exception& e) {
                failure = e.message();
            }
        }
        if (failure) {
            Log::write(5, "HTTPServer::run(): " + *failure);
            if (*failure == "Invalid password") editorPasswordRefused_ = true;
            if (support) {
                uri = "/support.html";
                supportFailed = true;
            }
        }
        PinnedConfig showing(std::move(shown));
        return serve(request, uri, applied, supportFailed, true);
    } catch (const Exception& e) {
        Log::write(1, "HTTPServer::run(): " + e.message());
        return HTTPResponse::notImplemented();
    }
}

HTTPResponse HTTPServer::programPost(HTTPRequest& request, StreamByteSource& source) {
    std::string path;
    if (!decodeRequestPath(request.getURI(), path)) return HTTPResponse::notFound();
    Log::write(2, "POST2 " + path);
    // Programs sit in the web directory's "cgi-bin"; a link that leads out
    // of it is not run.
    std::string httpDir = Config::current()->getActiveValue("httpDir");
    std::string programDir = canonicalPath(joinPath(httpDir, "cgi-bin"));
    std::string program = canonicalPath(joinPath(httpDir, path));
    struct stat info;
    if (programDir.empty() || program.empty() || !isBelowRoot(program, programDir) || program == programDir ||
        ::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(program.c_str(), X_OK) != 0)
        return HTTPResponse::notImplemented();

    Body input = readBody(source, request.getContentLength());
    if (input.status != 0) return refuse(input.status, input.refusal());
    const std::string& body = input.text;
    Process child(program, processSettingsFromConfig());
    child.setEnv("REQUEST_METHOD", "POST");
    child.setEnv("CONTENT_LENGTH", std::to_string(body.size()));
    child.start(programDir, true);
    std::string output = "HTTP/1.0 200 OK\n";
    size_t sent = 0;
    if (body.empty()) child.closeInput();
    char block[4096];
    bool errorOpen = child.errorFd() >= 0;
    for (;;) {
        struct pollfd fds[3];
        int count = 0;
        fds[count++] = {child.outputFd(), POLLIN, 0};
        int errorSlot = -1;
        if (errorOpen) {
            errorSlot = count;
            fds[count++] = {child.errorFd(), POLLIN, 0};
        }
        int inputSlot = -1;
        if (child.inputFd() >= 0) {
            inputSlot = count;
            fds[count++] = {child.inputFd(), POLLOUT, 0};
        }
        int ready = ::poll(fds, count, programSilenceMs);
        if (ready <= 0) break;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = child.readAvailable(block, sizeof block);
            if (n == 0) break;
            if (n > 0) output.append(block, static_cast<size_t>(n));
            if (Log::traceEnabled("POST2")) Log::trace("POST2", "n = " + std::to_string(n));
        }
        if (errorSlot >= 0 && (fds[errorSlot].revents & (POLLIN | POLLHUP | POLLERR))) {
            // The program's complaints go to the log, not to the client.
            ssize_t n = readRetry(child.errorFd(), block, sizeof block);
            if (n > 0)
                Log::write(2, "POST2: " + std::string(block, static_cast<size_t>(n)));
            else
                errorOpen = false;
        }
        if (inputSlot >= 0 && (fds[inputSlot].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = child.writeInput(body.data() + sent, body.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
            if (Log::traceEnabled("POST2")) Log::trace("POST2", "i = " + std::to_string(sent));
            if (n < 0 && errno != EAGAIN) sent = body.size();
            if (sent >= body.size()) child.closeInput();
        }
    }
    child.terminate();
    HTTPResponse response;
    response.setRaw(std::move(output));
    return response;
}

HTTPResponse HTTPServer::refuse(int status, std::string_view reason) {
    // One line for the log, naming the peer and never the request's bytes.
    Log::write(1, "HTTP request from " + socket_.getPeerAddress() + " refused: " + std::to_string(status) + " " +
                      std::string(reason));
    // What the peer still sends is not waited for long.
    socket_.setLingerMs(refusedLingerMs);
    return HTTPResponse::errorResponse(status);
}

HTTPOutcome HTTPServer::run() {
    Log::write(6, "HTTPServer::run() start " + std::to_string(socket_.getFd()));
    PrintWriter out(socket_.getFd());
    int headerTimeoutMs = Config::current()->getActiveMilliseconds("httpHeaderTimeout");
    // The header's time starts with its first byte: a connection that a
    // browser opened ahead of need may wait silently before it.
    StreamByteSource source(socket_.getInputStream(), headerTimeoutMs);
    HTTPOutcome outcome;
    // A peer that closes without a word ends the connection quietly: there
    // is nothing to answer and nothing worth an error in the log.
    int first = source.read();
    if (first < 0) {
        Log::write(6, "HTTPServer::run(): no request");
        return outcome;
    }
    source.unread(first);
    std::optional<HTTPRequest> parsed;
    try {
        parsed.emplace(source);
    } catch (const BadRequest& e) {
        bool late = source.timedOut();
        HTTPResponse response = refuse(late ? 408 : e.status(), late ? "header incomplete" : e.message());
        response.write(out);
        return outcome;
    }
    HTTPRequest& request = *parsed;

    if (request.isMethod(commandKeyword)) {
        outcome.kind = HTTPOutcome::Kind::CommandConnection;
        outcome.pendingCommandBytes = takeCommandBytes(source);
        return outcome;
    }

    HTTPResponse response;
    bool headOnly = false;
    if (request.isHTTPMethod()) {
        Log::write(6, socket_.getPeerAddress() + " <" + request.getMethod() + "> <" + request.getURI() + "> <" +
                          request.getProtocol() + ">");
        const std::string& path = request.getURI();
        if (path.find("..") != std::string::npos || path.empty() || path[0] != '/') {
            response = HTTPResponse::notFound();
        } else if (request.isMethod("POST")) {
            try {
                if (path.starts_with("/config/")) {
                    int delay = Config::current()->getActiveInt("loginFailureDelay");
                    AuthFailures::waitForTurn(socket_.getPeerAddress(), delay);
                    response = configurationPost(request, source);
                    if (editorPasswordRefused_)
                        AuthFailures::failed(socket_.getPeerAddress(), "editor", "", 1, delay);
                }
                else if (path.starts_with("/cgi-bin/"))
                    response = programPost(request, source);
                else
                    response = HTTPResponse::notImplemented();
            } catch (const Exception& e) {
                Log::write(1, "HTTPServer::run(): " + e.message());
                response = HTTPResponse::notImplemented();
            }
        } else {
            headOnly = request.isMethod("HEAD");
            try {
                std::string uri = path;
                std::string plain = uri.substr(0, uri.find('?'));
                if (plain == "/events" && !headOnly) {
                    // A long answer of its own: it ends when the listener leaves.
                    EventStream(socket_).run();
                    HTTPResponse streamed;
                    streamed.setContent({}, "text/event-stream");
                    logAccess(socket_, request, streamed);
                    return outcome;
                }
                std::optional<HTTPResponse> service = serviceResponse(plain);
                if (service) {
                    response = std::move(*service);
                } else {
                    // A status page shown while the configuration is faulty
                    // tries it again first; the page shows what it left.
                    if (plain == "/status.html" && Config::current()->error().level >= Config::fileErrorLevel)
                        requestReload();
                    PinnedConfig pinned;
                    if (plain.ends_with(".html") || plain.ends_with(".jnlp")) {
                        std::string page = clientPage(plain, Config::current()->getActiveValue("httpDir"));
                        // The descriptor's arguments mean nothing to the page that says it is missing.
                        uri = page + (page == plain ? uri.substr(plain.size()) : std::string());
                    }
                    response = serve(request, uri, false, false, false);
                }
                Log::write(6, "HTTPServer::run() OK");
            } catch (const Exception& e) {
                Log::write(6, "HTTPServer::run(): " + e.message());
                response = HTTPResponse::notFound();
            }
        }
    } else {
        response = HTTPResponse::notImplemented();
    }

    // A missing page is answered in the site's frame, with a way back.
    if (response.getStatus() == 404 && request.isHTTPMethod() && !request.isMethod("POST"))
        response = notFoundPage(request);
    if (headOnly)
        response.writeHeader(out);
    else
        response.write(out);
    logAccess(socket_, request, response);
    Log::write(6, "HTTPServer::run() end");
    return outcome;
}
