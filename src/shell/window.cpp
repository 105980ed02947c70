#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <string>

#include "shell/shell_failure.hpp"
#include "shell/window_icon.hpp"
#include "zorvane/config.hpp"

namespace zorvane {
namespace {

constexpr char CONTROL_PAGE_URL[] = "http://127.0.0.1:8765";
constexpr char WINDOW_LABEL[] = "zorvane";
constexpr char WINDOW_TITLE[] = "Zorvane";
constexpr int CONTENT_WIDTH = 1000;
constexpr int CONTENT_HEIGHT = 720;

// The desktop matches windows to the installed desktop entry by these: the
// program name becomes the Wayland app id and the X11 WM_CLASS name.
void set_identity() {
  const std::string app_id(APP_ID);
  const std::string display_name(APP_DISPLAY_NAME);
  g_set_prgname(app_id.c_str());
  g_set_application_name(display_name.c_str());
}

// The WM_CLASS class part, which GDK would otherwise derive by capitalising
// the program name. Set after GTK is initialised: GDK sets its own default
// while opening the display, dropping a value set before.
void set_program_class() { gdk_set_program_class(std::string(APP_ID).c_str()); }

// main blocks SIGINT and SIGTERM in every thread for its headless wait. With a
// window there is no such wait, so the main thread takes them back and they
// end the process as usual (Ctrl-C in a terminal, a session logging out).
void unblock_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

void install_default_icon() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) icon = decode_window_icon(&error);
  if (!icon) fail_shell(std::string("cannot load the window icon: ") + error->message);
  gtk_window_set_default_icon(icon);
}

// Closing the only window ends the program on the spot: running modes are not
// stopped and no thread is waited for; the kernel closes their sockets. _exit
// also skips static destructors, which detached threads may still be using.
void on_window_destroyed(GtkWidget*, gpointer) { _exit(0); }

void open_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);  // owned by GTK's toplevel list
  gtk_window_set_title(GTK_WINDOW(window), WINDOW_TITLE);
  gtk_window_set_role(GTK_WINDOW(window), WINDOW_LABEL);
  gtk_widget_set_name(window, WINDOW_LABEL);
  // The web view is the window's only child, so the default size is exactly
  // the content area.
  gtk_window_set_default_size(GTK_WINDOW(window), CONTENT_WIDTH, CONTENT_HEIGHT);

  GtkWidget* view = webkit_web_view_new();  // floating; the window takes it
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);

  // Loaded even if the control server is not answering yet: the web view then
  // shows its own error page, and the user can reload from its context menu.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), CONTROL_PAGE_URL);
  gtk_widget_show_all(window);
  if (!gtk_widget_get_realized(window)) fail_shell("the window could not be created on the display");
}

}  // namespace

std::optional<int> run_window() {
  set_identity();
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  unblock_stop_signals();
  set_program_class();
  install_default_icon();
  open_window();
  gtk_main();
  // Nothing quits the main loop: the window's destroy handler exits first.
  return 0;
}

}  // namespace zorvane
