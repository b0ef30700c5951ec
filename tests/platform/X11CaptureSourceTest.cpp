/*
 * Checks window capture end to end against an Xvfb server of 1280 x 800. A test client creates and
 * paints windows over its own connection, and the capture source lists them, takes stills of them
 * and streams them. Completions arrive on other threads, so they feed promises, while streamed
 * samples pass through a counting queue into a log that a test can wait on. A stream test adds an
 * output, starts, changes the window, waits for a matching sample and stops; queued samples must
 * have run before the log they write to goes. The suite shares the server, and each test has its
 * own client.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/SerialQueue.h"
#include "platform/linux/X11CaptureSource.h"
#include "platform/linux/X11CaptureStream.h"
#include "support/ManualExecutor.h"
#include "support/X11Redirection.h"
#include "support/XvfbServer.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Waits for things that happen on other threads and processes, on a machine that may be busy with
// other work; never a measure of speed.
constexpr auto kPatience = 30s;

// Colours in the order the tests write them. pixelOf() packs them for the display, and near()
// compares them with pixels read back from a picture.
struct Rgb {
  std::uint8_t r, g, b;
};

// Quadrants: top-left, top-right, bottom-left, bottom-right.
constexpr Rgb kQuadrants[4] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}};
// Differs from kQuadrants in every quadrant by far more than the tolerances used here, so a
// picture of one set is never taken for the other.
constexpr Rgb kOtherQuadrants[4] = {{10, 120, 250}, {250, 120, 10}, {120, 10, 250}, {10, 250, 120}};
// Belongs to neither set of quadrants, so a pixel of the covering window that gets into a picture
// fails the comparison.
constexpr Rgb kCoverColour = {90, 90, 90};

// Packs a colour as 0x00RRGGBB, so {200, 30, 30} becomes 0x00c81e1e. Channels are widened before
// the shift, and the top byte stays 0.
std::uint32_t pixelOf(Rgb colour) {
  return (std::uint32_t(colour.r) << 16) | (std::uint32_t(colour.g) << 8) | colour.b;
}

// The tests' own X client, which makes and paints the windows to capture.
class TestClient {
 public:
  // If the connection fails, screen_ stays null and ok() is false. root(), rootDepth() and
  // createWindow() use screen_ without a check, so ok() has to be asked first.
  explicit TestClient(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  }
  // xcb_connect returns a connection object even when it fails, so there is always one to release.
  // Closing it also makes the server destroy the windows this client still has.
  ~TestClient() { xcb_disconnect(connection_); }

  bool ok() const { return screen_ != nullptr; }
  xcb_window_t root() const { return screen_->root; }
  std::uint8_t rootDepth() const { return screen_->root_depth; }

  // Makes a child of the root without a border, so the frame is exactly the window's content. The
  // sync means the window exists on the server before its id is handed to the capture source,
  // which talks to the server over another connection.
  xcb_window_t createWindow(Rect frame, bool map = true, bool overrideRedirect = false, bool argb = false) {
    xcb_window_t window = xcb_generate_id(connection_);
    std::uint8_t depth = XCB_COPY_FROM_PARENT;
    xcb_visualid_t visual = screen_->root_visual;
    // The values have to follow the mask bits from lowest to highest: background, border,
    // override-redirect, then the colormap that is appended for a window with alpha.
    std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT;
    std::vector<std::uint32_t> values = {0, 0, overrideRedirect ? 1u : 0u};
    if (argb) {
      // A window whose depth differs from its parent's needs a colormap of its own visual and an
      // explicit border pixel; otherwise the server refuses it with a BadMatch error.
      depth = 32;
      visual = argbVisual();
      xcb_colormap_t colormap = xcb_generate_id(connection_);
      xcb_create_colormap(connection_, XCB_COLORMAP_ALLOC_NONE, colormap, screen_->root, visual);
      mask |= XCB_CW_COLORMAP;
      values.push_back(colormap);
    }
    xcb_create_window(connection_, depth, window, screen_->root, std::int16_t(frame.x), std::int16_t(frame.y),
                      std::uint16_t(frame.width), std::uint16_t(frame.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                      mask, values.data());
    if (map) xcb_map_window(connection_, window);
    sync();
    return window;
  }

  // Draws with a short-lived graphics context whose foreground is the pixel value. Requests of one
  // connection are carried out in order, so the context can be freed right after its use. Nothing
  // here waits for the server: a caller that needs the pixels in place must sync afterwards.
  void fill(xcb_window_t window, Rect area, std::uint32_t pixel) {
    xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, window, XCB_GC_FOREGROUND, &pixel);
    xcb_rectangle_t rectangle{std::int16_t(area.x), std::int16_t(area.y), std::uint16_t(area.width),
                              std::uint16_t(area.height)};
    xcb_poly_fill_rectangle(connection_, window, gc, 1, &rectangle);
    xcb_free_gc(connection_, gc);
  }

  // For 200 x 150 the quadrants meet at (100, 75); the right and bottom ones take whatever the
  // halves leave over. These are four separate requests, so a stream can read the window between
  // two of them. Tests therefore wait for a picture in which all four colours match.
  void paintQuadrants(xcb_window_t window, double width, double height, const Rgb (&colours)[4]) {
    double halfW = width / 2, halfH = height / 2;
    fill(window, {0, 0, halfW, halfH}, pixelOf(colours[0]));
    fill(window, {halfW, 0, width - halfW, halfH}, pixelOf(colours[1]));
    fill(window, {0, halfH, halfW, height - halfH}, pixelOf(colours[2]));
    fill(window, {halfW, halfH, width - halfW, height - halfH}, pixelOf(colours[3]));
    sync();
  }

  // Pixels of a window at (x, y) in one request, one word each: premultiplied ARGB in a depth-32
  // window, RGB in one of the screen's depth.
  void putPixels(xcb_window_t window, std::uint16_t width, std::uint16_t height, const std::vector<std::uint32_t>& argb,
                 std::int16_t x = 0, std::int16_t y = 0, std::uint8_t depth = 32) {
    xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, window, 0, nullptr);
    // The length is taken from the vector, which must hold exactly width * height words, since the
    // server rejects data that does not fit the size named. The depth has to be the window's own.
    xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, width, height, x, y, 0, depth,
                  std::uint32_t(argb.size() * 4), reinterpret_cast<const std::uint8_t*>(argb.data()));
    xcb_free_gc(connection_, gc);
    sync();
  }

  void place(xcb_window_t window, Rect frame) {
    // Coordinates pass through a signed integer first, because converting a negative double
    // straight to an unsigned type is undefined. The values follow the order of the mask bits: x,
    // y, width, height.
    const std::uint32_t values[] = {std::uint32_t(std::int32_t(frame.x)), std::uint32_t(std::int32_t(frame.y)),
                                    std::uint32_t(frame.width), std::uint32_t(frame.height)};
    xcb_configure_window(connection_, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    sync();
  }

  // The position is relative to the new parent. The server itself maps a window again if it was
  // mapped before the move; the explicit request makes sure of it for one that was not.
  void reparent(xcb_window_t window, xcb_window_t parent, std::int16_t x, std::int16_t y) {
    xcb_reparent_window(connection_, window, parent, x, y);
    xcb_map_window(connection_, window);
    sync();
  }

  void destroy(xcb_window_t window) {
    xcb_destroy_window(connection_, window);
    sync();
  }

  // Whether a client keeps the window redirected, so that the display composites each of its
  // paints onto the screen.
  bool isRedirected(xcb_window_t window) { return test::isRedirected(connection_, window); }

  // Without a source window the move is unconditional, and with the root as destination the
  // coordinates are those of the screen.
  void warpPointer(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }

  // Creates the name if the server does not know it yet, so XCB_ATOM_NONE comes back only when the
  // request itself failed. The reply is allocated by xcb and is the caller's to free.
  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(connection_,
                                        xcb_intern_atom(connection_, 0, std::uint16_t(name.size()), name.c_str()),
                                        nullptr);
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  // Plays the window manager's part by publishing a list of window ids on the root window. Replace
  // mode means each call sets the whole list.
  void setWindowList(const std::string& property, const std::vector<xcb_window_t>& windows) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, screen_->root, atom(property), XCB_ATOM_WINDOW, 32,
                        std::uint32_t(windows.size()), windows.data());
    sync();
  }

  // A root property is not tied to the windows it names, so a list left in place would go on
  // deciding what the source lists.
  void deleteProperty(const std::string& property) {
    xcb_delete_property(connection_, screen_->root, atom(property));
    sync();
  }

  void setWindowType(xcb_window_t window, const std::string& type) {
    xcb_atom_t value = atom(type);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                        &value);
    sync();
  }

  // Every request so far has been carried out once this returns.
  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

 private:
  // Looks for a true-colour visual of depth 32, in which the eight bits beyond red, green and blue
  // can carry alpha. Returns 0, which is no visual's id, if the screen offers none.
  xcb_visualid_t argbVisual() {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem; xcb_depth_next(&depths)) {
      if (depths.data->depth != 32) continue;
      for (auto it = xcb_depth_visuals_iterator(depths.data); it.rem; xcb_visualtype_next(&it)) {
        if (it.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return it.data->visual_id;
      }
    }
    return 0;
  }

  // Owned by this client and released in the destructor.
  xcb_connection_t* connection_ = nullptr;
  // Points into the connection's setup data: it is never freed by itself and is valid only as long
  // as the connection.
  xcb_screen_t* screen_ = nullptr;
};

// Channels in the order in which a picture's bytes lie in memory.
struct Bgra {
  int b, g, r, a;
};

// A picture without alpha is opaque, whatever its fourth bytes hold.
Bgra pixelAt(const Image& image, int x, int y) {
  // The row is looked up through the image because its stride may be larger than width * 4. The
  // caller keeps x and y inside the picture.
  const std::uint8_t* p = image.row(y) + std::size_t(x) * 4;
  return {p[0], p[1], p[2], image.hasAlpha() ? p[3] : 255};
}

// The pixel must also be fully opaque, so the transparent border around a window never matches,
// whatever colour its bytes hold. A tolerance of 0 asks for the exact colour.
bool near(Bgra pixel, Rgb colour, int tolerance) {
  return std::abs(pixel.r - colour.r) <= tolerance && std::abs(pixel.g - colour.g) <= tolerance &&
         std::abs(pixel.b - colour.b) <= tolerance && pixel.a == 255;
}

// The quadrant centres of a window's content inside a picture.
bool showsQuadrants(const Image& image, Rect content, const Rgb (&colours)[4], int tolerance) {
  // The centres lie farthest from the seams, where scaling mixes neighbouring colours. Content of
  // {0, 75, 200, 150} is probed at x 50 and 150 and, after truncation, at y 112 and 187.
  const double xs[2] = {content.x + content.width / 4, content.x + content.width * 3 / 4};
  const double ys[2] = {content.y + content.height / 4, content.y + content.height * 3 / 4};
  // q % 2 picks the column and q / 2 the row, which matches the order of the colour arrays:
  // top-left, top-right, bottom-left, bottom-right.
  for (int q = 0; q < 4; ++q) {
    if (!near(pixelAt(image, int(xs[q % 2]), int(ys[q / 2])), colours[q], tolerance)) return false;
  }
  return true;
}

// Limits the wait, so a completion that never comes fails the test instead of hanging it. There is
// no value to return in that case, so the exception ends the test body. A future can be awaited
// once, as get() takes its value.
template <class T>
T await(std::future<T>& future) {
  if (future.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    throw std::runtime_error("no completion");
  }
  return future.get();
}

// Leaves everything but the size at the configuration's defaults, so a test spells out only the
// settings it varies.
CaptureStreamConfiguration sized(std::int32_t width, std::int32_t height) {
  CaptureStreamConfiguration configuration;
  configuration.width = width;
  configuration.height = height;
  return configuration;
}

// Runs the tasks on its own thread and counts what is posted to it and not yet run.
std::shared_ptr<test::ManualExecutor> makeCountingQueue() {
  return std::make_shared<test::ManualExecutor>(std::make_shared<SerialQueue>("test.capture-samples"));
}

// The samples a stream hands over, in order. Their pictures are copied: a stream has only so many
// frames, and skips pictures while its consumer holds all of them.
class SampleLog {
 public:
  // The handler keeps a plain pointer to the log, so the log must outlive every sample still on
  // its way. Stop the stream and drain the queue before letting a log go.
  CaptureStream::SampleHandler handler() {
    return [this](CaptureSample sample) {
      if (sample.imageBuffer) {
        const Image& image = *sample.imageBuffer;
        const auto* bytes = image.pixels->data();
        // The copy takes over the size, stride and format, and then gets pixel bytes of its own.
        // Putting it back into the sample lets go of the stream's frame, so logging a sample does
        // not use up a frame.
        Image copy = *sample.imageBuffer;
        copy.pixels = PixelBytes::of(std::vector<std::uint8_t>(bytes, bytes + image.bytesPerRow * image.height));
        sample.imageBuffer = std::move(copy);
      }
      // Taken only after the pixels are copied, so a test that reads the log is not held up by the
      // copying.
      std::lock_guard lock(mutex_);
      samples_.push_back(std::move(sample));
      changed_.notify_all();
    };
  }

  // The first sample after `from` that satisfies `test`, waiting for it.
  std::optional<CaptureSample> waitFor(const std::function<bool(const CaptureSample&)>& test, std::size_t from = 0) {
    // The search runs under the lock and begins again at `from` on every wake, so a sample logged
    // before the call is found at once. It returns empty when kPatience runs out. Since the mutex
    // is not recursive, `test` must not call back into this log.
    std::unique_lock lock(mutex_);
    std::optional<CaptureSample> found;
    changed_.wait_for(lock, kPatience, [&] {
      for (std::size_t i = from; i < samples_.size(); ++i) {
        if (test(samples_[i])) {
          // Copied out, because the vector may reallocate as soon as the lock is released.
          found = samples_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Counts everything since the log was made, not since a mark, and returns false when the time
  // runs out.
  bool waitForCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return samples_.size() >= count; });
  }

  // Also serves as a mark: read before a change and passed to waitFor(), it leaves out the samples
  // logged until then.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }

  // A snapshot, so a test can walk through it without holding the lock.
  std::vector<CaptureSample> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  // Guards samples_, which the output queue's thread fills while the test's thread reads it. It is
  // mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Only ever appended to, so an index obtained from size() keeps its meaning.
  std::vector<CaptureSample> samples_;
};

// Probes inside the content rectangle that the sample itself reports, so one check serves plain,
// letterboxed and resized pictures alike. A sample without a picture, frame information or content
// rectangle simply does not match.
bool shows(const CaptureSample& sample, const Rgb (&colours)[4], int tolerance = 2) {
  return sample.imageBuffer && sample.frameInfo && sample.frameInfo->contentRect &&
         showsQuadrants(*sample.imageBuffer, *sample.frameInfo->contentRect, colours, tolerance);
}

// The shared memory segments this process made.
std::vector<int> ownSegments() {
  std::vector<int> ids;
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  // The first line holds the column headings.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key = 0, size = 0;
    int id = 0, perms = 0, creator = 0;
    // Only the fifth column, the process that created the segment, and the id in the second are
    // used. Filtering by creator leaves out the segments of the X server and of other processes on
    // the machine.
    fields >> key >> id >> perms >> size >> creator;
    if (fields && creator == ::getpid()) ids.push_back(id);
  }
  return ids;
}

// Starts one server for the whole suite, since that is the slow part, and gives each test a fresh
// client. Helpers turn the source's callbacks into blocking calls, so a test body reads as a plain
// sequence of steps.
class X11CaptureSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointer is released into a static member that TearDownTestSuite deletes. If the start
    // fails it stays null, and SetUp fails each test with the reason kept in problem_.
    server_ = test::XvfbServer::start("1280x800x24", problem_).release();
    if (!server_) return;
    // X clients look up their credentials through XAUTHORITY, so the variable must name the
    // server's own file before anything in this process connects. An unset variable is remembered
    // as an empty optional, apart from one set to an empty string.
    const char* previous = std::getenv("XAUTHORITY");
    previousAuthority_ = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XAUTHORITY", server_->authority().c_str(), 1);
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    if (previousAuthority_) {
      ::setenv("XAUTHORITY", previousAuthority_->c_str(), 1);
    } else {
      ::unsetenv("XAUTHORITY");
    }
  }

  // A fatal failure here makes GoogleTest skip the test body, so the tests can use client_ without
  // checking it.
  void SetUp() override {
    if (!server_) {
      FAIL() << problem_;
    }
    client_ = std::make_unique<TestClient>(server_->name());
    ASSERT_TRUE(client_->ok());
    // Out of every test window's way, so only the cursor test sees the pointer.
    client_->warpPointer(1279, 799);
  }

  std::unique_ptr<X11CaptureSource> makeSource(X11CaptureSource::Options options = {}) {
    return std::make_unique<X11CaptureSource>(server_->name(), options);
  }

  // Turns the listing into a blocking call: the completion fulfils the promise and await()
  // collects the result. An error is recorded as a test failure and then read as an empty list, so
  // the caller carries on to its own comparison.
  std::vector<CaptureWindow> windowsOf(X11CaptureSource& source) {
    std::promise<Result<std::vector<CaptureWindow>, CaptureSourceError>> promise;
    auto future = promise.get_future();
    source.shareableWindows([&](auto result) { promise.set_value(std::move(result)); });
    auto result = await(future);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    return result.ok() ? *result : std::vector<CaptureWindow>{};
  }

  // Returns an error instead of recording it, because some tests ask for stills that have to fail.
  Result<Image, CaptureSourceError> still(X11CaptureSource& source, xcb_window_t window,
                                          const CaptureStreamConfiguration& configuration) {
    std::promise<Result<Image, CaptureSourceError>> promise;
    auto future = promise.get_future();
    // The filter names the window and a scale of 1 and leaves its rectangle empty; the whole
    // window is captured all the same.
    source.captureImage(CaptureContentFilter{window, {}, 1}, configuration,
                        [&](auto result) { promise.set_value(std::move(result)); });
    return await(future);
  }

  // A running stream of a 200 x 150 window at (100, 80) painted in quadrants, its first picture in.
  struct QuadrantStream {
    xcb_window_t window = 0;
    std::unique_ptr<X11CaptureSource> source;
    std::shared_ptr<CaptureStream> stream;
    std::shared_ptr<test::ManualExecutor> queue = makeCountingQueue();
    // Held by pointer so that its address stays the same when the struct is moved into the
    // returned optional: the handler already points at it. It also lets a test drop the log early.
    std::unique_ptr<SampleLog> log = std::make_unique<SampleLog>();
  };

  // `beforeStart` runs with the source and the window once the window is painted.
  std::optional<QuadrantStream> startQuadrantStream(
      const std::function<void(X11CaptureSource&, xcb_window_t)>& beforeStart = {}) {
    // The window is painted before the stream exists, so its first picture can already show the
    // quadrants, and the output is attached before the start, so that picture is not lost. The
    // picture has the size of the window, which makes exact colours possible.
    QuadrantStream running;
    running.window = client_->createWindow({100, 80, 200, 150});
    client_->paintQuadrants(running.window, 200, 150, kQuadrants);
    running.source = makeSource();
    if (beforeStart) beforeStart(*running.source, running.window);
    running.stream = running.source->makeStream(CaptureContentFilter{running.window, {}, 1}, sized(200, 150),
                                                [](CaptureSourceError) {});
    // Each step that fails yields an empty optional, and the calling test turns that into a fatal
    // failure with ASSERT_TRUE.
    if (!running.stream->addOutput(running.queue, running.log->handler()).ok()) return std::nullopt;
    if (!run([&](auto done) { running.stream->startCapture(done); }).ok()) return std::nullopt;
    if (!running.log->waitFor([](const CaptureSample& s) { return shows(s, kQuadrants, 0); })) return std::nullopt;
    return running;
  }

  // Runs an operation that reports through a completion and blocks until it has reported. The
  // result is handed back unjudged, so a test can expect success or failure.
  static Result<void, CaptureSourceError> run(const std::function<void(CaptureStream::Completion)>& operation) {
    std::promise<Result<void, CaptureSourceError>> promise;
    auto future = promise.get_future();
    operation([&](Result<void, CaptureSourceError> result) { promise.set_value(std::move(result)); });
    return await(future);
  }

  // Static because the suite shares one server; only suite set-up and tear-down assign it.
  static inline test::XvfbServer* server_ = nullptr;
  static inline std::string problem_;
  static inline std::optional<std::string> previousAuthority_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(X11CaptureSourceTest, ListsShownTopLevelWindowsTopmostFirst) {
  xcb_window_t lower = client_->createWindow({100, 80, 200, 150});
  xcb_window_t upper = client_->createWindow({400, 300, 120, 90});
  // Neither this window nor the next may be listed: this one is override-redirect, as popups are,
  // and the other is never mapped.
  xcb_window_t popup = client_->createWindow({10, 10, 50, 50}, true, true);
  xcb_window_t hidden = client_->createWindow({20, 20, 50, 50}, false);
  auto source = makeSource();

  // Windows of earlier tests may linger while the server notices their client is gone.
  std::vector<CaptureWindow> ours;
  // The filter lets the popup and the hidden window through as well, so that either of them
  // turning up makes the comparison fail.
  for (const auto& window : windowsOf(*source)) {
    if (window.windowID == lower || window.windowID == upper || window.windowID == popup || window.windowID == hidden) {
      ours.push_back(window);
    }
  }
  // A new window goes on top of the stack, so `upper`, created after `lower`, has to come first.
  std::vector<CaptureWindow> expected = {CaptureWindow{upper, Rect{400, 300, 120, 90}},
                                         CaptureWindow{lower, Rect{100, 80, 200, 150}}};
  EXPECT_EQ(ours, expected);
}

TEST_F(X11CaptureSourceTest, ListsWhatTheWindowManagerListsWithoutDesktops) {
  xcb_window_t shown = client_->createWindow({100, 80, 200, 150});
  // Never mapped, yet expected in both cases: once a window manager publishes a list, a window's
  // place in that list counts and not whether it is shown.
  xcb_window_t minimised = client_->createWindow({300, 200, 64, 48}, false);
  xcb_window_t desktop = client_->createWindow({0, 0, 1280, 800});
  // The type alone has to keep this window out, since both lists name it.
  client_->setWindowType(desktop, "_NET_WM_WINDOW_TYPE_DESKTOP");
  auto source = makeSource();

  struct Case {
    const char* property;
    std::vector<xcb_window_t> listed;
    std::vector<xcb_window_t> expected;
  };
  // The two inputs differ but the results agree. {desktop, minimised, shown} is reversed and loses
  // the desktop; {desktop, shown, minimised} carries no stacking order, so it keeps its order and
  // loses only the desktop.
  const std::vector<Case> cases = {
      // Stacking order is bottom to top; the list is topmost first.
      {"_NET_CLIENT_LIST_STACKING", {desktop, minimised, shown}, {shown, minimised}},
      {"_NET_CLIENT_LIST", {desktop, shown, minimised}, {shown, minimised}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    client_->setWindowList(c.property, c.listed);
    std::vector<xcb_window_t> ids;
    for (const auto& window : windowsOf(*source)) ids.push_back(window.windowID);
    EXPECT_EQ(ids, c.expected);
    // Removed before the next case, so that the stacking list is gone when the plain list is
    // tried.
    client_->deleteProperty(c.property);
  }
}

TEST_F(X11CaptureSourceTest, ScreensAreTheDisplayAtOnePixelPerPoint) {
  auto source = makeSource();
  // The size the server was started with in SetUpTestSuite. One screen covers all of it and is
  // also the main one.
  CaptureScreen whole{Rect{0, 0, 1280, 800}, 1};
  EXPECT_EQ(source->screens(), std::vector<CaptureScreen>{whole});
  EXPECT_EQ(source->mainScreen(), whole);
  // The filter's rectangle is in the window's own coordinates: the position (10, 20) is dropped
  // and only the size of 300 x 200 stays.
  EXPECT_EQ(source->makeWindowFilter(CaptureWindow{7, Rect{10, 20, 300, 200}}),
            (CaptureContentFilter{7, Rect{0, 0, 300, 200}, 1}));
}

TEST_F(X11CaptureSourceTest, StillRendersTheWindowAsConfigured) {
  xcb_window_t window = client_->createWindow({100, 80, 200, 150});
  client_->paintQuadrants(window, 200, 150, kQuadrants);

  struct Case {
    const char* name;
    bool sharedMemory;
    CaptureStreamConfiguration configuration;
    Rect content;  // where the window lands in the picture
    // 0 where pixels are copied one to one, 2 where scaling may round them.
    int tolerance;
  };
  // The 200 x 150 window is larger than this picture, so without scaling its right and bottom
  // parts are cut off.
  auto unscaled = sized(150, 100);
  unscaled.scalesToFit = false;
  // With its proportions kept, the window would fill only 100 x 75 of this picture. Without them
  // it fills all of it: the width is halved and the height goes from 150 to 100.
  auto stretched = sized(100, 100);
  stretched.preservesAspectRatio = false;
  // Content that does not fill the picture is centred. In 200 x 300 the window leaves (300 - 150)
  // / 2 = 75 clear rows above it, and in 400 x 150 it leaves (400 - 200) / 2 = 100 clear columns
  // on its left.
  const std::vector<Case> cases = {
      {"one to one", true, sized(200, 150), {0, 0, 200, 150}, 0},
      {"one to one without shared memory", false, sized(200, 150), {0, 0, 200, 150}, 0},
      {"half size", true, sized(100, 75), {0, 0, 100, 75}, 2},
      {"letterboxed above and below", true, sized(200, 300), {0, 75, 200, 150}, 0},
      {"a larger picture: one to one and centred, never scaled up", true, sized(300, 300), {50, 75, 200, 150}, 0},
      {"pillarboxed left and right", false, sized(400, 150), {100, 0, 200, 150}, 0},
      {"cut, not scaled", true, unscaled, {0, 0, 150, 100}, 0},
      {"stretched", true, stretched, {0, 0, 100, 100}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A source for each case, because shared memory is chosen when the source is made. The same
    // pictures are expected with it and without it.
    auto source = makeSource({c.sharedMemory});
    auto configuration = c.configuration;
    configuration.showsCursor = false;
    auto image = still(*source, window, configuration);
    ASSERT_TRUE(image.ok()) << image.error().message;
    EXPECT_EQ(image->width, configuration.width);
    EXPECT_EQ(image->height, configuration.height);
    // Checked before any pixel is read, since pixelAt() relies on the image's stride and bytes
    // fitting its size.
    ASSERT_TRUE(image->isWellFormed());
    if (c.configuration.scalesToFit) {
      EXPECT_TRUE(showsQuadrants(*image, c.content, kQuadrants, c.tolerance));
    } else {
      // A cut keeps the top-left of the window: its first quadrant whole, the others partly.
      EXPECT_TRUE(near(pixelAt(*image, 10, 10), kQuadrants[0], 0));
      // The window's quadrants meet at (100, 75). In an unscaled cut of 150 x 100, these three
      // points therefore fall into the top-right, bottom-left and bottom-right ones.
      EXPECT_TRUE(near(pixelAt(*image, 140, 10), kQuadrants[1], 0));
      EXPECT_TRUE(near(pixelAt(*image, 10, 90), kQuadrants[2], 0));
      EXPECT_TRUE(near(pixelAt(*image, 140, 90), kQuadrants[3], 0));
    }
    // Outside the window's content the picture is transparent.
    if (c.content.y > 0) {
      EXPECT_EQ(pixelAt(*image, 5, 0).a, 0);
    }
    if (c.content.x > 0) {
      EXPECT_EQ(pixelAt(*image, 0, 5).a, 0);
    }
  }
}

TEST_F(X11CaptureSourceTest, DeepWindowsKeepTheirAlphaUnlessOpaqueIsAsked) {
  // Four bands, premultiplied: opaque red, half-transparent green, fully transparent, opaque white.
  const std::uint32_t bands[4] = {0xffff0000, 0x80008000, 0x00000000, 0xffffffff};
  std::vector<std::uint32_t> argb;
  for (int y = 0; y < 20; ++y) {
    // Ten columns to a band: x from 0 to 9 is red, 10 to 19 green, 20 to 29 clear and 30 to 39
    // white. All rows are alike.
    for (int x = 0; x < 40; ++x) argb.push_back(bands[x / 10]);
  }
  xcb_window_t window = client_->createWindow({600, 100, 40, 20}, true, false, true);
  client_->putPixels(window, 40, 20, argb);
  auto source = makeSource();

  struct Case {
    const char* name;
    bool shouldBeOpaque;
    std::int32_t width;
    std::vector<int> alphas;
  };
  const std::vector<Case> cases = {
      {"own alpha", false, 40, {255, 0x80, 0, 255}},
      {"own alpha, scaled", false, 20, {255, 0x80, 0, 255}},
      {"opaque", true, 40, {255, 255, 255, 255}},
      {"opaque, scaled", true, 20, {255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The picture keeps the window's proportion of two to one, so a width of 20 halves each band
    // to five pixels and adds no border.
    auto configuration = sized(c.width, c.width / 2);
    configuration.shouldBeOpaque = c.shouldBeOpaque;
    configuration.showsCursor = false;
    auto image = still(*source, window, configuration);
    ASSERT_TRUE(image.ok()) << image.error().message;
    const int band = c.width / 4;
    // Probes the middle of each band, away from the seams where scaling mixes two alphas. At a
    // width of 20 the probes are x = 2, 7, 12 and 17.
    for (int b = 0; b < 4; ++b) EXPECT_EQ(pixelAt(*image, b * band + band / 2, 2).a, c.alphas[std::size_t(b)]) << b;
    // The green band holds the premultiplied value 0x80 in every case. Asking for an opaque
    // picture replaces the alpha and leaves the colour as it is; dividing by the alpha would have
    // given about 0xff.
    EXPECT_NEAR(pixelAt(*image, band + band / 2, 2).g, 0x80, 1);
  }
}

TEST_F(X11CaptureSourceTest, StillOfACoveredWindowShowsTheWindow) {
  xcb_window_t window = client_->createWindow({100, 80, 200, 150});
  client_->paintQuadrants(window, 200, 150, kQuadrants);
  auto source = makeSource();
  auto configuration = sized(200, 150);
  // Taken while nothing covers the window, so the second still comes from a source that has
  // already captured it and must show the new colours, not these.
  ASSERT_TRUE(still(*source, window, configuration).ok());

  // Spans (50, 50) to (450, 350) and is created last, so it lies on top and hides the whole window
  // at (100, 80) to (300, 230).
  xcb_window_t cover = client_->createWindow({50, 50, 400, 300});
  client_->fill(cover, {0, 0, 400, 300}, pixelOf(kCoverColour));
  // Painted while wholly covered: only the window's own pixmap gets these pixels.
  client_->paintQuadrants(window, 200, 150, kOtherQuadrants);

  auto image = still(*source, window, configuration);
  ASSERT_TRUE(image.ok()) << image.error().message;
  EXPECT_TRUE(showsQuadrants(*image, {0, 0, 200, 150}, kOtherQuadrants, 0));
}

TEST_F(X11CaptureSourceTest, PointerIsDrawnOnlyWhenAsked) {
  xcb_window_t window = client_->createWindow({100, 80, 200, 150});
  client_->fill(window, {0, 0, 200, 150}, pixelOf(kQuadrants[0]));
  client_->sync();
  // In the window's coordinates this is (100, 75), its centre, so the pointer's picture falls
  // inside the capture.
  client_->warpPointer(200, 155);
  auto source = makeSource();

  for (bool showsCursor : {false, true}) {
    SCOPED_TRACE(showsCursor);
    auto configuration = sized(200, 150);
    configuration.showsCursor = showsCursor;
    auto image = still(*source, window, configuration);
    ASSERT_TRUE(image.ok()) << image.error().message;
    // Counts the pixels that are not exactly the fill. The pointer's shape is up to the server, so
    // any difference will do when it is asked for, and none is allowed when it is not.
    int changed = 0;
    for (int y = 0; y < 150; ++y) {
      for (int x = 0; x < 200; ++x) changed += near(pixelAt(*image, x, y), kQuadrants[0], 0) ? 0 : 1;
    }
    if (showsCursor) {
      EXPECT_GT(changed, 0);
    } else {
      EXPECT_EQ(changed, 0);
    }
  }
}

TEST_F(X11CaptureSourceTest, StillFailsForWhatCannotBeCaptured) {
  xcb_window_t hidden = client_->createWindow({20, 20, 50, 50}, false);
  xcb_window_t shown = client_->createWindow({100, 80, 200, 150});
  // Created and destroyed again, so the id is well formed and once named a real window.
  xcb_window_t gone = client_->createWindow({100, 80, 20, 20});
  client_->destroy(gone);
  auto source = makeSource();

  auto wrongFormat = sized(100, 100);
  wrongFormat.pixelFormat = PixelFormat::other;
  struct Case {
    const char* name;
    xcb_window_t window;
    CaptureStreamConfiguration configuration;
  };
  // The first two cases fail because of the window. The other three use a window that can be
  // captured, so only their configuration can be the reason.
  const std::vector<Case> cases = {
      {"destroyed window", gone, sized(100, 100)}, {"unmapped window", hidden, sized(100, 100)},
      {"empty picture", shown, sized(0, 100)},     {"huge picture", shown, sized(100000, 100)},
      {"unsupported format", shown, wrongFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = still(*source, c.window, c.configuration);
    ASSERT_FALSE(image.ok());
    // A failure also has to explain itself: the code is not 0 and the message is not empty.
    EXPECT_NE(image.error().code, 0);
    EXPECT_FALSE(image.error().message.empty());
  }
}

TEST_F(X11CaptureSourceTest, StreamDeliversChangedPicturesOnTheOutputQueue) {
  xcb_window_t window = client_->createWindow({100, 80, 200, 150});
  client_->paintQuadrants(window, 200, 150, kQuadrants);
  auto source = makeSource();
  // Counts calls of the stream's stop handler, which may come from another thread; hence the
  // atomic.
  std::atomic<int> stops{0};
  auto stream = source->makeStream(CaptureContentFilter{window, {}, 1}, sized(200, 150),
                                   [&](CaptureSourceError) { ++stops; });
  auto queue = makeCountingQueue();
  SampleLog log;
  ASSERT_TRUE(stream->addOutput(queue, log.handler()).ok());
  // A stream takes one output at a time, so a second is refused while the first is attached.
  EXPECT_FALSE(stream->addOutput(queue, log.handler()).ok());
  ASSERT_TRUE(run([&](auto done) { stream->startCapture(done); }).ok());

  auto first = log.waitFor([](const CaptureSample& s) { return shows(s, kQuadrants, 0); });
  ASSERT_TRUE(first);
  // screenRect is in the display's coordinates and follows the window, while contentRect and
  // boundingRect are in the picture's. Both of these are the full picture here, as the window and
  // the picture have the same size.
  const CaptureFrameInfo& info = *first->frameInfo;
  EXPECT_EQ(info.status, static_cast<std::int64_t>(CaptureFrameStatus::complete));
  EXPECT_EQ(info.screenRect, (Rect{100, 80, 200, 150}));
  EXPECT_EQ(info.contentRect, (Rect{0, 0, 200, 150}));
  EXPECT_EQ(info.boundingRect, (Rect{0, 0, 200, 150}));
  EXPECT_EQ(info.contentScale, 1.0);
  EXPECT_EQ(info.scaleFactor, 1.0);
  EXPECT_TRUE(info.displayTimeNanoseconds.has_value());

  client_->paintQuadrants(window, 200, 150, kOtherQuadrants);
  EXPECT_TRUE(log.waitFor([](const CaptureSample& s) { return shows(s, kOtherQuadrants, 0); }));

  // A new size and another window apply to the samples after their completions.
  xcb_window_t other = client_->createWindow({700, 400, 100, 100});
  client_->paintQuadrants(other, 100, 100, kQuadrants);
  // The window is unchanged meanwhile, so one sample comes of each change; it may be handed over
  // before the completion is seen, so the search starts before the change.
  std::size_t mark = log.size();
  ASSERT_TRUE(run([&](auto done) { stream->updateConfiguration(sized(100, 75), done); }).ok());
  auto resized = log.waitFor([](const CaptureSample& s) { return s.imageBuffer && s.imageBuffer->width == 100; }, mark);
  ASSERT_TRUE(resized);
  // 100 x 75 is exactly half the window in each direction, so there is no border, only the
  // rounding that the tolerance of 2 allows for.
  EXPECT_TRUE(shows(*resized, kOtherQuadrants, 2));
  // Lets the samples posted so far reach the log, so that the new mark lies behind them.
  queue->drain(kPatience);
  mark = log.size();
  // The new window is 100 x 100 and the picture still 100 x 75, so the content has to shrink to
  // fit and leaves room at the sides. shows() goes by the reported rectangle and so finds the
  // quadrants there.
  ASSERT_TRUE(run([&](auto done) { stream->updateContentFilter(CaptureContentFilter{other, {}, 1}, done); }).ok());
  auto retargeted = log.waitFor(
      [](const CaptureSample& s) {
        return s.frameInfo && s.frameInfo->screenRect == Rect{700, 400, 100, 100};
      },
      mark);
  ASSERT_TRUE(retargeted);
  EXPECT_TRUE(shows(*retargeted, kQuadrants, 2));
  // A missing window and an empty size are both refused through the completion. Neither ends the
  // stream: the stop below still succeeds and the stop handler stays unused.
  EXPECT_FALSE(run([&](auto done) { stream->updateContentFilter(CaptureContentFilter{0x7fffff, {}, 1}, done); }).ok());
  EXPECT_FALSE(run([&](auto done) { stream->updateConfiguration(sized(0, 0), done); }).ok());

  ASSERT_TRUE(run([&](auto done) { stream->stopCapture(done); }).ok());
  EXPECT_TRUE(stream->removeOutput().ok());
  // Fails because the call before it has already detached the only output.
  EXPECT_FALSE(stream->removeOutput().ok());
  queue->drain(kPatience);
  // A stop that was asked for is answered by its completion alone; the stop handler is not called
  // for it.
  EXPECT_EQ(stops, 0);
}

// A phone that asks for another size of a window that stays still gets it: nothing on the display
// changes to bring a read.
TEST_F(X11CaptureSourceTest, StreamOfAStillWindowComesAtANewSize) {
  auto running = startQuadrantStream();
  ASSERT_TRUE(running);
  // Lets the samples already posted reach the log, so that the mark below lies behind them.
  running->queue->drain(kPatience);

  const std::size_t mark = running->log->size();
  ASSERT_TRUE(run([&](auto done) { running->stream->updateConfiguration(sized(100, 75), done); }).ok());
  auto resized =
      running->log->waitFor([](const CaptureSample& s) { return s.imageBuffer && s.imageBuffer->width == 100; }, mark);
  ASSERT_TRUE(resized);
  // The size alone would not do: the new picture must also show the window's content, scaled to
  // half.
  EXPECT_TRUE(shows(*resized, kQuadrants, 2));
  ASSERT_TRUE(run([&](auto done) { running->stream->stopCapture(done); }).ok());
}

// A change to part of the window arrives whole, and the rest of the picture stays as it was: only
// what was drawn into is read again.
TEST_F(X11CaptureSourceTest, StreamReadsAgainWhatWasDrawnInto) {
  auto running = startQuadrantStream();
  ASSERT_TRUE(running);
  const xcb_window_t window = running->window;
  SampleLog& log = *running->log;

  // Strips of the top, middle and bottom rows, and a spot clear of every quadrant's centre.
  const std::vector<Rect> spots = {{0, 0, 200, 4}, {60, 70, 80, 10}, {0, 146, 200, 4}, {150, 5, 10, 10}};
  // Gives each spot a colour of its own: the shade runs 60, 100, 140, 180 and blue is 255 minus
  // it. A picture that shows only the older spots cannot match the newest colour.
  std::uint8_t shade = 60;
  std::vector<Rgb> colours;
  for (const Rect& spot : spots) {
    SCOPED_TRACE(spot.y);
    const Rgb colour{shade, 255, std::uint8_t(255 - shade)};
    colours.push_back(colour);
    shade += 40;
    client_->fill(window, spot, pixelOf(colour));
    client_->sync();
    // Searches the log from its beginning, which works because no earlier picture can have this
    // colour at the spot's centre.
    auto changed = log.waitFor([&](const CaptureSample& s) {
      return near(pixelAt(*s.imageBuffer, int(spot.x + spot.width / 2), int(spot.y + spot.height / 2)), colour, 0);
    });
    ASSERT_TRUE(changed);
    // The spots avoid all four probed centres, so the quadrants must still be exact. A picture
    // that held only the changed rows would fail here.
    EXPECT_TRUE(shows(*changed, kQuadrants, 0));
    // Every picture is the whole window as it is now: the spots drawn before are still there.
    for (std::size_t i = 0; i < colours.size(); ++i) {
      const Rect& drawn = spots[i];
      EXPECT_TRUE(near(pixelAt(*changed->imageBuffer, int(drawn.x + drawn.width / 2), int(drawn.y + drawn.height / 2)),
                       colours[i], 0))
          << "spot " << i;
    }
  }
  ASSERT_TRUE(run([&](auto done) { running->stream->stopCapture(done); }).ok());
  // Queued samples still write to the log, which belongs to `running`, so they have to be run
  // before the test returns.
  running->queue->drain(kPatience);
}

// A repaint of many rows of which only one changed is still a change, wherever that row lies in
// what was repainted.
TEST_F(X11CaptureSourceTest, StreamFindsOneChangedRowInARepaint) {
  auto running = startQuadrantStream();
  ASSERT_TRUE(running);
  SampleLog& log = *running->log;
  // The window was created with the root's depth, and the pixels put into it must be sent with
  // that same depth.
  const std::uint8_t depth = client_->rootDepth();
  constexpr std::uint16_t kWidth = 200, kRows = 40;
  constexpr std::int16_t kTop = 80;
  std::uint8_t shade = 20;
  // The first row of the repainted band, the one after it, one in the middle and the last. In the
  // window these are rows 80, 81, 93 and 119.
  for (const int changedRow : {0, 1, 13, 39}) {
    SCOPED_TRACE(changedRow);
    const Rgb colour{shade, std::uint8_t(255 - shade), 128};
    shade += 50;
    // The bottom quadrants as they are, with one row in a new colour, in a single request.
    std::vector<std::uint32_t> pixels(std::size_t(kWidth) * kRows);
    // The band starts at row 80, below the seam at 75, so the unchanged pixels come from the two
    // bottom quadrants: index 2 for x below 100 and index 3 from there on.
    for (int y = 0; y < kRows; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        pixels[std::size_t(y) * kWidth + std::size_t(x)] = pixelOf(
            y == changedRow ? colour : kQuadrants[x < kWidth / 2 ? 2 : 3]);
      }
    }
    // Each round sends all 40 rows, so the row coloured in the round before returns to its
    // quadrant colour at the same time.
    client_->putPixels(running->window, kWidth, kRows, pixels, 0, kTop, depth);
    auto changed = log.waitFor(
        [&](const CaptureSample& s) { return near(pixelAt(*s.imageBuffer, 150, kTop + changedRow), colour, 0); });
    ASSERT_TRUE(changed);
    // The row after the changed one must be unchanged, which shows that the new colour was not
    // smeared or shifted. For row 39 the remainder wraps round to row 0 of the band.
    EXPECT_TRUE(near(pixelAt(*changed->imageBuffer, 150, kTop + (changedRow + 1) % kRows), kQuadrants[3], 0));
  }
  ASSERT_TRUE(run([&](auto done) { running->stream->stopCapture(done); }).ok());
  running->queue->drain(kPatience);
}

// Each picture tells which rows it changed since the one before it, so that the encoder converts
// only those: outside them it is that picture.
TEST_F(X11CaptureSourceTest, StreamTellsWhichRowsEachPictureChanged) {
  auto running = startQuadrantStream();
  ASSERT_TRUE(running);
  SampleLog& log = *running->log;
  const std::vector<Rect> spots = {{0, 0, 200, 4}, {60, 70, 80, 10}, {0, 146, 200, 4}, {150, 5, 10, 10}};
  std::uint8_t shade = 30;
  for (const Rect& spot : spots) {
    const Rgb colour{shade, 200, std::uint8_t(255 - shade)};
    shade += 50;
    client_->fill(running->window, spot, pixelOf(colour));
    client_->sync();
    // Waits for each spot before painting the next, so that the four changes are not gathered into
    // one picture with one large band.
    ASSERT_TRUE(log.waitFor([&](const CaptureSample& s) {
      return near(pixelAt(*s.imageBuffer, int(spot.x + spot.width / 2), int(spot.y + spot.height / 2)), colour, 0);
    }));
  }
  ASSERT_TRUE(run([&](auto done) { running->stream->stopCapture(done); }).ok());
  // After the stop and the drain the log is complete, and the samples can be compared in pairs.
  running->queue->drain(kPatience);

  const std::vector<CaptureSample> samples = log.samples();
  int bands = 0;
  // Starts at 1 because each picture is checked against the one before it.
  for (std::size_t i = 1; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(samples[i].frameInfo && samples[i].frameInfo->change);
    ASSERT_TRUE(samples[i - 1].frameInfo && samples[i - 1].frameInfo->change);
    const PictureChange& change = *samples[i].frameInfo->change;
    EXPECT_NE(change.serial, samples[i - 1].frameInfo->change->serial);
    // `since` names the picture the changed rows are counted from. It must be the sample just
    // before, or a consumer that converts only those rows would patch the wrong picture.
    EXPECT_EQ(change.since, samples[i - 1].frameInfo->change->serial);
    const Image& now = *samples[i].imageBuffer;
    const Image& before = *samples[i - 1].imageBuffer;
    for (std::int32_t y = 0; y < now.height; ++y) {
      // Rows from firstRow up to, but not including, firstRow + rowCount may differ. All the
      // others have to be identical byte for byte.
      if (y >= change.firstRow && y < change.firstRow + change.rowCount) continue;
      // Compares width * 4 bytes, which leaves out any padding at the end of a row.
      ASSERT_EQ(std::memcmp(now.row(y), before.row(y), std::size_t(now.width) * 4), 0) << "row " << y;
    }
    // The spots are 4, 10, 4 and 10 rows high, so a stream that names just the rows drawn into
    // gives such a picture for each. Asking for three rules out one that reports the whole picture
    // every time.
    if (change.rowCount <= 10) ++bands;
  }
  EXPECT_GE(bands, 3);
}

// A stream follows its window wherever it goes, though nothing is drawn into it: moved, resized,
// put into a frame as a window manager does, and moved with that frame.
TEST_F(X11CaptureSourceTest, StreamFollowsItsWindowsPlace) {
  auto running = startQuadrantStream();
  ASSERT_TRUE(running);
  const xcb_window_t window = running->window;
  SampleLog& log = *running->log;
  // Searches the whole log, which is enough because each place the test waits for differs from all
  // those before it.
  auto waitForPlace = [&](Rect expected) {
    return log.waitFor([&](const CaptureSample& s) { return s.frameInfo && s.frameInfo->screenRect == expected; })
        .has_value();
  };

  // Changes the position alone; the next step changes the size alone. Neither draws anything, so
  // the stream has to learn of both from the window's geometry.
  client_->place(window, {300, 200, 200, 150});
  EXPECT_TRUE(waitForPlace({300, 200, 200, 150}));
  client_->place(window, {300, 200, 240, 160});
  EXPECT_TRUE(waitForPlace({300, 200, 240, 160}));

  const xcb_window_t frame = client_->createWindow({500, 300, 260, 190});
  // The window now sits at (10, 20) inside a frame at (500, 300), so its place on the screen is
  // (510, 320).
  client_->reparent(window, frame, 10, 20);
  EXPECT_TRUE(waitForPlace({510, 320, 240, 160}));
  // Only the frame moves. The window's position within it stays (10, 20), so the expected (530,
  // 360) can come only from following the parent as well.
  client_->place(frame, {520, 340, 260, 190});
  EXPECT_TRUE(waitForPlace({530, 360, 240, 160}));

  ASSERT_TRUE(run([&](auto done) { running->stream->stopCapture(done); }).ok());
  running->queue->drain(kPatience);
  // Takes the captured window with it, as that is now a child of the frame.
  client_->destroy(frame);
}

// The pointer drawn into a picture is gone from the next one once the pointer leaves the window,
// although nothing was drawn into the window there.
TEST_F(X11CaptureSourceTest, StreamLetsThePointerGoWhereItLeft) {
  xcb_window_t window = client_->createWindow({100, 80, 200, 150});
  client_->fill(window, {0, 0, 200, 150}, pixelOf(kQuadrants[0]));
  client_->sync();
  auto source = makeSource();
  auto configuration = sized(200, 150);
  configuration.showsCursor = true;
  auto stream = source->makeStream(CaptureContentFilter{window, {}, 1}, configuration, [](CaptureSourceError) {});
  auto queue = makeCountingQueue();
  SampleLog log;
  ASSERT_TRUE(stream->addOutput(queue, log.handler()).ok());
  ASSERT_TRUE(run([&](auto done) { stream->startCapture(done); }).ok());
  // Matches a picture in which every pixel is exactly the fill, so no trace of the pointer can be
  // left anywhere.
  auto plain = [](const CaptureSample& s) {
    for (int y = 0; y < 150; ++y) {
      for (int x = 0; x < 200; ++x) {
        if (!near(pixelAt(*s.imageBuffer, x, y), kQuadrants[0], 0)) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(log.waitFor(plain));

  // The pointer's picture around a point of the window, in the window's coordinates.
  auto pointerAt = [](int x, int y) {
    // Looks for any pixel that is not the fill in the 7 x 7 block around the point, since the
    // pointer's shape is not known. The point must lie at least 3 pixels inside the picture.
    return [x, y](const CaptureSample& s) {
      for (int dy = -3; dy <= 3; ++dy) {
        for (int dx = -3; dx <= 3; ++dx) {
          if (!near(pixelAt(*s.imageBuffer, x + dx, y + dy), kQuadrants[0], 0)) return true;
        }
      }
      return false;
    };
  };
  std::size_t mark = log.size();
  // (200, 155) on the screen is (100, 75) in the window, whose corner is at (100, 80). The move to
  // (150, 120) further down gives (50, 40) in the same way.
  client_->warpPointer(200, 155);
  ASSERT_TRUE(log.waitFor(pointerAt(100, 75), mark));
  // A move within the window, which crosses no edge.
  mark = log.size();
  client_->warpPointer(150, 120);
  auto moved = log.waitFor(pointerAt(50, 40), mark);
  ASSERT_TRUE(moved);
  // The same picture that shows the pointer at its new place must be clean at the old one.
  EXPECT_FALSE(pointerAt(100, 75)(*moved));
  mark = log.size();
  client_->warpPointer(1279, 799);
  // The mark is essential here, as the plain pictures from before the pointer came would match
  // otherwise.
  EXPECT_TRUE(log.waitFor(plain, mark));

  ASSERT_TRUE(run([&](auto done) { stream->stopCapture(done); }).ok());
  queue->drain(kPatience);
}

// Stills taken before a stream of their window starts, or while it watches it, leave the window as
// the stream has it: a redirection kept for a still would make the display composite every paint
// of it, even while the stream reads it straight from the screen. Once the stream stops, nothing
// of the source keeps the window redirected.
TEST_F(X11CaptureSourceTest, StillsLeaveNoRedirectionBehindAStream) {
  struct Case {
    const char* name;
    int before;
    int during;
  };
  for (const Case& stills : {Case{"one still during the stream", 0, 1}, Case{"one still before it", 1, 0},
                             Case{"two stills before it", 2, 0}, Case{"stills before and during it", 2, 2}}) {
    SCOPED_TRACE(stills.name);
    // The callback runs after the window is painted and before the stream is made, so these stills
    // come first and use the same source as the stream.
    auto running = startQuadrantStream([&](X11CaptureSource& source, xcb_window_t window) {
      for (int taken = 0; taken < stills.before; ++taken) EXPECT_TRUE(still(source, window, sized(200, 150)).ok());
    });
    ASSERT_TRUE(running);
    for (int taken = 0; taken < stills.during; ++taken) {
      ASSERT_TRUE(still(*running->source, running->window, sized(200, 150)).ok());
    }
    ASSERT_TRUE(run([&](auto done) { running->stream->stopCapture(done); }).ok());
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The server learns of the release in its own time and nothing tells the test of it, so the
    // state is polled until a deadline.
    while (client_->isRedirected(running->window) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(client_->isRedirected(running->window));
    running->queue->drain(kPatience);
    client_->destroy(running->window);
  }
}

// The shared memory a stream reads into is marked for removal while in use, so that it goes even
// if the process dies, and is given up once the stream stops and its frames are let go.
TEST_F(X11CaptureSourceTest, StreamSharedMemoryGoesWithTheStream) {
  // The display lets go of its side when told, or when a connection closes, in its own time.
  auto awaitNoSegments = [&] {
    // Polls the kernel's table, and looks once more after the loop so that the answer is the state
    // at the end.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ownSegments().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return ownSegments().empty();
  };
  // Segments of earlier tests have to be gone first, or they would be counted as this stream's.
  ASSERT_TRUE(awaitNoSegments());
  {
    auto running = startQuadrantStream();
    ASSERT_TRUE(running);
    const auto segments = ownSegments();
    EXPECT_FALSE(segments.empty());
    for (int id : segments) {
      shmid_ds status{};
      ASSERT_EQ(shmctl(id, IPC_STAT, &status), 0);
      // SHM_DEST is set once a segment has been marked for removal while still attached. The
      // kernel then frees it when the last process detaches, however that process ends.
      EXPECT_TRUE(status.shm_perm.mode & SHM_DEST) << "segment " << id;
    }
    ASSERT_TRUE(run([&](auto done) { running->stream->stopCapture(done); }).ok());
    // A sample still in the queue holds a frame, and with it shared memory, until it has been
    // handed over.
    running->queue->drain(kPatience);
    running->log.reset();
    // While the stream and its connection are still there.
    EXPECT_TRUE(awaitNoSegments());
  }
}

// A window that repaints all the time may be read from the screen while nothing covers it; once
// something covers part of it, what it paints there still arrives, not what covers it.
TEST_F(X11CaptureSourceTest, StreamShowsARepaintingWindowOnceItIsCovered) {
  xcb_window_t window = client_->createWindow({100, 80, 200, 150});
  auto source = makeSource();
  auto configuration = sized(200, 150);
  configuration.showsCursor = false;
  auto stream = source->makeStream(CaptureContentFilter{window, {}, 1}, configuration, [](CaptureSourceError) {});
  auto queue = makeCountingQueue();
  SampleLog log;
  ASSERT_TRUE(stream->addOutput(queue, log.handler()).ok());

  // The two flags steer the painting thread: one keeps it running, the other switches it from
  // plain fills to quadrants.
  std::atomic<bool> painting{true};
  std::atomic<bool> quadrants{false};
  // A connection for the painting thread alone, so its steady stream of requests stays apart from
  // those the test makes through client_.
  TestClient painter(server_->name());
  std::thread paint([&] {
    // The shade rises by 8 and wraps after 32 rounds, so each fill differs from the one before. In
    // quadrant mode `shade & 8` flips every round, so the two colour sets take turns.
    for (std::uint8_t shade = 0; painting; shade += 8) {
      if (quadrants) {
        painter.paintQuadrants(window, 200, 150, (shade & 8) ? kQuadrants : kOtherQuadrants);
      } else {
        painter.fill(window, {0, 0, 200, 150}, pixelOf({shade, 40, 40}));
        painter.sync();
      }
      std::this_thread::sleep_for(4ms);
    }
  });
  ASSERT_TRUE(run([&](auto done) { stream->startCapture(done); }).ok());
  // Long enough for the stream to see the window repaint frame after frame.
  EXPECT_TRUE(log.waitForCount(60));

  // Over one quadrant's centre only: the window goes on repainting where it shows.
  xcb_window_t cover = client_->createWindow({230, 170, 300, 200});
  // In the window's coordinates the cover hides everything from x = 130 and y = 90 on. That takes
  // in the bottom-right centre at (150, 112) and none of the other three.
  client_->fill(cover, {0, 0, 300, 200}, pixelOf(kCoverColour));
  client_->sync();
  // Set only once the cover is in place, so any picture with quadrants was painted while the
  // window was partly hidden.
  quadrants = true;
  std::size_t mark = log.size();
  EXPECT_TRUE(log.waitFor([](const CaptureSample& s) { return shows(s, kQuadrants, 0); }, mark));
  // Both sets have to appear, which shows that the hidden corner keeps being updated and was not
  // captured just once.
  EXPECT_TRUE(log.waitFor([](const CaptureSample& s) { return shows(s, kOtherQuadrants, 0); }, mark));
  painting = false;
  // The thread uses the painter and the flags declared in this test, so it has to end before they
  // go.
  paint.join();
  ASSERT_TRUE(run([&](auto done) { stream->stopCapture(done); }).ok());
  queue->drain(kPatience);
  client_->destroy(cover);
}

// Windows smaller than the smallest capture (320 x 240) come 1:1 and centred in the picture, and
// the frame information names their true rectangle at scale 1.
TEST_F(X11CaptureSourceTest, SmallWindowsComeOneToOneAndCentred) {
  struct Case {
    Rect window;
    CaptureStreamConfiguration configuration;
    Rect content;
  };
  // The contents are centred without scaling. 100 x 50 in 320 x 240 starts at ((320 - 100) / 2,
  // (240 - 50) / 2) = (110, 95), and a window as wide or as high as its picture starts at 0 in
  // that direction.
  const std::vector<Case> cases = {
      {{40, 40, 100, 50}, sized(320, 240), {110, 95, 100, 50}},
      {{40, 300, 1000, 100}, sized(1000, 240), {0, 70, 1000, 100}},
      {{900, 40, 300, 400}, sized(320, 400), {10, 0, 300, 400}},
  };
  auto source = makeSource();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.width);
    xcb_window_t window = client_->createWindow(c.window);
    client_->paintQuadrants(window, c.window.width, c.window.height, kQuadrants);
    auto configuration = c.configuration;
    configuration.showsCursor = false;
    auto stream = source->makeStream(CaptureContentFilter{window, {}, 1}, configuration, [](CaptureSourceError) {});
    auto queue = makeCountingQueue();
    SampleLog log;
    ASSERT_TRUE(stream->addOutput(queue, log.handler()).ok());
    ASSERT_TRUE(run([&](auto done) { stream->startCapture(done); }).ok());
    auto sample = log.waitFor([](const CaptureSample& s) { return shows(s, kQuadrants, 0); });
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->imageBuffer->width, configuration.width);
    EXPECT_EQ(sample->imageBuffer->height, configuration.height);
    const CaptureFrameInfo& info = *sample->frameInfo;
    EXPECT_EQ(info.contentRect, c.content);
    EXPECT_EQ(info.boundingRect, c.content);
    EXPECT_EQ(info.contentScale, 1.0);
    EXPECT_EQ(info.scaleFactor, 1.0);
    // The place on the screen is the window's own rectangle, without the border that the picture
    // adds.
    EXPECT_EQ(info.screenRect, c.window);
    // The corner lies outside the content in all three cases, so it has to be transparent.
    EXPECT_EQ(pixelAt(*sample->imageBuffer, 0, 0).a, 0);
    ASSERT_TRUE(run([&](auto done) { stream->stopCapture(done); }).ok());
    queue->drain(kPatience);
    client_->destroy(window);
  }
}

TEST_F(X11CaptureSourceTest, StreamNeverExceedsItsFrameRate) {
  xcb_window_t window = client_->createWindow({100, 80, 200, 150});
  auto source = makeSource();

  struct Case {
    std::int64_t value;
    std::int32_t timescale;
    double fastest;  // samples a second
  };
  // The first case asks for 1/20 of a second between frames, so 20 a second. The second asks for
  // 1/1000, but the stream is held to 60 a second all the same.
  for (const auto& c : std::vector<Case>{{1, 20, 20}, {1, 1000, 60}}) {
    SCOPED_TRACE(c.timescale);
    auto configuration = sized(200, 150);
    configuration.minimumFrameIntervalValue = c.value;
    configuration.minimumFrameIntervalTimescale = c.timescale;
    auto stream = source->makeStream(CaptureContentFilter{window, {}, 1}, configuration, [](CaptureSourceError) {});
    auto queue = makeCountingQueue();
    SampleLog log;
    ASSERT_TRUE(stream->addOutput(queue, log.handler()).ok());

    // The window changes far more often than the stream may sample it.
    std::atomic<bool> painting{true};
    TestClient painter(server_->name());
    std::thread paint([&] {
      // Paints without a pause, and the shade changes every round, so the frame rate is the only
      // thing that limits the samples.
      for (std::uint8_t shade = 0; painting; ++shade) {
        painter.fill(window, {0, 0, 200, 150}, pixelOf({shade, 0, 0}));
        painter.sync();
      }
    });
    // Read before the start and again after the stop, so the measured time covers every read the
    // stream made.
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(run([&](auto done) { stream->startCapture(done); }).ok());
    EXPECT_TRUE(log.waitForCount(8));
    ASSERT_TRUE(run([&](auto done) { stream->stopCapture(done); }).ok());
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    painting = false;
    paint.join();
    queue->drain(kPatience);
    // The extra 2 leaves room for the first picture, which needs no interval before it, and for
    // one that comes a little early. Over half a second at 20 a second, 12 samples would pass.
    EXPECT_LE(double(log.size()), elapsed * c.fastest + 2);
  }
}

TEST_F(X11CaptureSourceTest, StreamSkipsPicturesWhileTheConsumerIsBehind) {
  xcb_window_t window = client_->createWindow({100, 80, 200, 150});
  client_->paintQuadrants(window, 200, 150, kQuadrants);
  auto source = makeSource();

  for (std::int32_t depth : {1, 2}) {
    SCOPED_TRACE(depth);
    auto configuration = sized(200, 150);
    // The number of samples that may be waiting at the consumer at once; the two depths show that
    // the stream follows the setting.
    configuration.queueDepth = depth;
    auto stream = source->makeStream(CaptureContentFilter{window, {}, 1}, configuration, [](CaptureSourceError) {});
    auto queue = makeCountingQueue();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    SampleLog log;
    auto record = log.handler();
    std::atomic<bool> blocked{false};
    ASSERT_TRUE(stream
                    ->addOutput(queue,
                                [&, released](CaptureSample sample) {
                                  // exchange() returns the old value, so only the first sample
                                  // waits for the release; those after it go straight to the log.
                                  if (!blocked.exchange(true)) released.wait();
                                  record(std::move(sample));
                                })
                    .ok());

    std::atomic<bool> painting{true};
    TestClient painter(server_->name());
    std::thread paint([&] {
      for (std::uint8_t shade = 0; painting; ++shade) {
        painter.fill(window, {0, 0, 200, 150}, pixelOf({0, shade, 0}));
        painter.sync();
        std::this_thread::sleep_for(2ms);
      }
    });
    ASSERT_TRUE(run([&](auto done) { stream->startCapture(done); }).ok());
    // The consumer is stuck on the first sample; give the stream many frame intervals to misbehave.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    // First waits until the stream has filled the queue to its depth. Only then does the pause
    // below test that it stays there.
    while (queue->outstanding() < depth && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    // Compares the highest count reached, so a brief excess would show even if it had gone by now.
    EXPECT_EQ(queue->mostOutstanding(), depth);

    painting = false;
    // The painter has to be finished before the last colours are painted, or it would paint over
    // them.
    paint.join();
    // Painted while the consumer is still stuck, and nothing is drawn afterwards. The stream
    // therefore has to remember a change it could not deliver and bring it once there is room.
    client_->paintQuadrants(window, 200, 150, kOtherQuadrants);
    release.set_value();
    // The latest picture still arrives once the consumer catches up.
    EXPECT_TRUE(log.waitFor([](const CaptureSample& s) { return shows(s, kOtherQuadrants, 0); }));
    ASSERT_TRUE(run([&](auto done) { stream->stopCapture(done); }).ok());
    queue->drain(kPatience);
    EXPECT_LE(queue->mostOutstanding(), depth);
  }
}

// A consumer that holds on to every picture gets no more than the stream's frames: the stream
// skips pictures meanwhile instead of making more, and the newest comes once one is let go.
TEST_F(X11CaptureSourceTest, StreamSkipsPicturesWhileItsFramesAreHeld) {
  xcb_window_t window = client_->createWindow({100, 80, 200, 150});
  client_->paintQuadrants(window, 200, 150, kQuadrants);
  auto source = makeSource();
  auto stream = source->makeStream(CaptureContentFilter{window, {}, 1}, sized(200, 150), [](CaptureSourceError) {});
  auto queue = makeCountingQueue();
  std::mutex mutex;
  // Keeps the samples as they were delivered, so the stream's frames stay in use. The log beside
  // it copies the pixels and holds no frame.
  std::vector<CaptureSample> held;
  SampleLog log;
  auto record = log.handler();
  ASSERT_TRUE(stream
                  ->addOutput(queue,
                              [&](CaptureSample sample) {
                                {
                                  std::lock_guard lock(mutex);
                                  held.push_back(sample);
                                }
                                record(std::move(sample));
                              })
                  .ok());
  // Taken before the start, so that segments which exist for other reasons are not put down to
  // this stream.
  const std::size_t segmentsBefore = ownSegments().size();
  ASSERT_TRUE(run([&](auto done) { stream->startCapture(done); }).ok());

  std::atomic<bool> painting{true};
  TestClient painter(server_->name());
  std::thread paint([&] {
    for (std::uint8_t shade = 0; painting; ++shade) {
      painter.fill(window, {0, 0, 200, 150}, pixelOf({shade, 0, 90}));
      painter.sync();
      std::this_thread::sleep_for(5ms);
    }
  });
  // Many frame intervals of changes, far more than the stream has frames.
  std::this_thread::sleep_for(600ms);
  painting = false;
  // With the painter gone and the queue drained, the number of held samples can be compared with
  // the limit.
  paint.join();
  queue->drain(kPatience);
  const std::size_t heldCount = [&] {
    std::lock_guard lock(mutex);
    return held.size();
  }();
  EXPECT_GE(heldCount, 2u);
  // Each held sample keeps a frame of the stream, so no more samples than frames can have arrived,
  // however often the window changed.
  EXPECT_LE(heldCount, x11capture::kSharedFrameLimit);
  // The stream must not answer the shortage by creating further shared memory.
  EXPECT_LE(ownSegments().size(), segmentsBefore + x11capture::kSharedFrameLimit);

  // Painted while the earlier samples are still held. Nothing is drawn after they are let go, so
  // the freed frame alone has to bring this last picture.
  client_->paintQuadrants(window, 200, 150, kOtherQuadrants);
  {
    std::lock_guard lock(mutex);
    // Lets go of all the frames at once, under the lock because the handler may be adding a
    // sample.
    held.clear();
  }
  EXPECT_TRUE(log.waitFor([](const CaptureSample& s) { return shows(s, kOtherQuadrants, 0); }));
  ASSERT_TRUE(run([&](auto done) { stream->stopCapture(done); }).ok());
  queue->drain(kPatience);
}

TEST_F(X11CaptureSourceTest, StreamShowsTheWindowWhileItIsCovered) {
  xcb_window_t window = client_->createWindow({100, 80, 200, 150});
  client_->paintQuadrants(window, 200, 150, kQuadrants);
  auto source = makeSource();
  auto stream = source->makeStream(CaptureContentFilter{window, {}, 1}, sized(200, 150), [](CaptureSourceError) {});
  auto queue = makeCountingQueue();
  SampleLog log;
  ASSERT_TRUE(stream->addOutput(queue, log.handler()).ok());
  ASSERT_TRUE(run([&](auto done) { stream->startCapture(done); }).ok());
  ASSERT_TRUE(log.waitFor([](const CaptureSample& s) { return shows(s, kQuadrants, 0); }));

  xcb_window_t cover = client_->createWindow({50, 50, 400, 300});
  client_->fill(cover, {0, 0, 400, 300}, pixelOf(kCoverColour));
  // The cover hides the window completely by now, so these colours never appear on the screen and
  // have to be read from the window itself.
  client_->paintQuadrants(window, 200, 150, kOtherQuadrants);
  EXPECT_TRUE(log.waitFor([](const CaptureSample& s) { return shows(s, kOtherQuadrants, 0); }));
  ASSERT_TRUE(run([&](auto done) { stream->stopCapture(done); }).ok());
  queue->drain(kPatience);
}

TEST_F(X11CaptureSourceTest, DestroyedWindowStopsTheStreamOnce) {
  xcb_window_t window = client_->createWindow({100, 80, 200, 150});
  client_->paintQuadrants(window, 200, 150, kQuadrants);
  auto source = makeSource();
  std::mutex mutex;
  std::condition_variable stopped;
  // Collects every call of the stop handler, so that a second one would show in the count.
  std::vector<CaptureSourceError> errors;
  auto stream = source->makeStream(CaptureContentFilter{window, {}, 1}, sized(200, 150), [&](CaptureSourceError e) {
    std::lock_guard lock(mutex);
    errors.push_back(std::move(e));
    stopped.notify_all();
  });
  auto queue = makeCountingQueue();
  SampleLog log;
  ASSERT_TRUE(stream->addOutput(queue, log.handler()).ok());
  ASSERT_TRUE(run([&](auto done) { stream->startCapture(done); }).ok());
  // Makes sure the stream is really running before its window goes, so the error comes from the
  // loss and not from the start.
  ASSERT_TRUE(log.waitForCount(1));

  client_->destroy(window);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(stopped.wait_for(lock, kPatience, [&] { return !errors.empty(); }));
  }
  // Samples posted before the stop may still be on their way through the output queue.
  queue->drain(kPatience);
  // Taken once the queue is empty. The pause after it gives a late sample or a second error time
  // to turn up.
  std::size_t samples = log.size();
  std::this_thread::sleep_for(200ms);
  // Stopping a stream that has already ended still succeeds and must not bring another error;
  // starting it again is refused.
  ASSERT_TRUE(run([&](auto done) { stream->stopCapture(done); }).ok());
  EXPECT_FALSE(run([&](auto done) { stream->startCapture(done); }).ok());
  queue->drain(kPatience);
  std::lock_guard lock(mutex);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].code, 0);
  EXPECT_EQ(log.size(), samples);
}

TEST_F(X11CaptureSourceTest, StreamOfAMissingWindowDoesNotStart) {
  auto source = makeSource();
  auto stream = source->makeStream(CaptureContentFilter{0x7fffff, {}, 1}, sized(200, 150), [](CaptureSourceError) {});
  // Making the stream reports nothing about the missing window; the error comes through the
  // completion of the start.
  auto started = run([&](auto done) { stream->startCapture(done); });
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().code, 0);
}

TEST_F(X11CaptureSourceTest, ReleasedStreamStillCompletesWhatWasAsked) {
  xcb_window_t window = client_->createWindow({100, 80, 200, 150});
  auto source = makeSource();
  // Declared outside the inner scope, because the completion may arrive after the stream has been
  // released.
  std::promise<Result<void, CaptureSourceError>> promise;
  auto future = promise.get_future();
  {
    auto stream = source->makeStream(CaptureContentFilter{window, {}, 1}, sized(200, 150), [](CaptureSourceError) {});
    // Nothing waits here, so the test lets go of the stream right after asking, perhaps before the
    // start has been carried out.
    stream->startCapture([&](Result<void, CaptureSourceError> result) { promise.set_value(std::move(result)); });
  }
  // Either it started before the release or it was cancelled by it; it is answered either way.
  EXPECT_EQ(future.wait_for(kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace quillmere
