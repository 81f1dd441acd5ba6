// corvane-updater: the small panel shown while an update of the desktop app
// installs. The watch itself is OverlayLogic; this file is the GTK shell.
#include <gtk/gtk.h>
#include <gdk/gdkkeysyms.h>
#include <X11/Xlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/xdg/desktop_entry.h"
#include "updater/overlay_config.h"
#include "updater/linux_app.h"
#include "updater/overlay_logic.h"
#include "updater/proc_probes.h"
#include "updater/x11_windows.h"

namespace {

using updater::OverlayConfig;
using updater::OverlayLogic;
using updater::TickOutcome;

constexpr int kWidth = 420;
constexpr int kHeight = 172;
// Both intervals are in milliseconds, so the bar moves about three times for each check of the
// update.
constexpr guint kTickMs = 300;
constexpr guint kPulseMs = 100;

// The selectors are the widget names that build_panel sets; a name changed on one side only loses
// its style without an error.
constexpr const char* kCss = R"(
#overlay { background-color: #ececec; }
#title { font-size: 15px; font-weight: 600; color: #1d1d1f; }
#body { font-size: 12.5px; color: #6e6e73; }
)";

// What the GTK callbacks share, passed to them as a plain pointer, so it must neither move nor die
// while the main loop runs. Members are destroyed in reverse order, which takes logic down before
// the probes and the clock it was built from.
struct Shell {
  OverlayConfig config;
  std::optional<updater::LinuxApp> app;
  std::unique_ptr<base::Clock> clock;
  std::unique_ptr<updater::ProcProbes> probes;
  std::unique_ptr<OverlayLogic> logic;
  Display* x11 = nullptr;  // our own connection for the window check

  GtkWidget* window = nullptr;
  GtkWidget* body_label = nullptr;
  GtkWidget* progress_bar = nullptr;
  GtkWidget* reopen_button = nullptr;
  // Ids of the GLib timeout sources; 0 means that none is registered.
  guint timer = 0;
  guint pulse = 0;
  bool quitting = false;
};

// Can be reached more than once, for instance by a tick that ends the watch just after a button
// was clicked. The flag lets only the first call stop the main loop.
void quit(Shell& s) {
  if (s.quitting) return;
  s.quitting = true;
  gtk_main_quit();
}

// Swaps the moving bar for the Reopen button. The tick timer goes on, so a later tick can still
// close the panel.
void enter_stalled_mode(Shell& s) {
  // Clearing the id keeps a repeated call from removing a source that is gone, which GLib would
  // complain about.
  if (s.pulse) {
    g_source_remove(s.pulse);
    s.pulse = 0;
  }
  gtk_widget_hide(s.progress_bar);
  gtk_label_set_text(GTK_LABEL(s.body_label), s.config.stalledBody.c_str());
  gtk_widget_show(s.reopen_button);
}

// Runs one step of the watch: the logic decides and this function only carries the outcome out on
// the widgets.
gboolean on_tick(gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  switch (s.logic->tick()) {
    case TickOutcome::kTerminate:
      quit(s);
      break;
    case TickOutcome::kEnterStalled:
      enter_stalled_mode(s);
      break;
    case TickOutcome::kContinue:
      break;
  }
  // Continues even after quit, so that s.timer still names a live source if on_close removes it.
  return G_SOURCE_CONTINUE;
}

gboolean on_pulse(gpointer data) {
  gtk_progress_bar_pulse(GTK_PROGRESS_BAR(static_cast<Shell*>(data)->progress_bar));
  return G_SOURCE_CONTINUE;
}

void on_reopen(GtkButton*, gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  // Quits whether or not the app could be started.
  if (s.app) updater::open_app(*s.app);
  quit(s);
}

// Also called for the window manager's close, with a null button, so the first parameter must stay
// unused. Removing the timer first means no further tick runs before the loop ends.
void on_close(GtkButton*, gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  if (s.timer) {
    g_source_remove(s.timer);
    s.timer = 0;
  }
  quit(s);
}

// The window has no title bar, so a left press on its background moves it. Double clicks arrive
// with another event type and fall through, as do the other mouse buttons.
gboolean on_press(GtkWidget* w, GdkEventButton* e, gpointer) {
  if (e->type == GDK_BUTTON_PRESS && e->button == 1) {
    gtk_window_begin_move_drag(GTK_WINDOW(w), static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                               static_cast<gint>(e->y_root), e->time);
    return TRUE;
  }
  return FALSE;
}

// The app's icon: a rounded tile with a downward arrow, drawn so that it needs no icon theme.
gboolean draw_icon(GtkWidget* w, cairo_t* cr, gpointer) {
  // The size has to agree with the 44 by 44 request made for the drawing area in build_panel.
  const double size = 44, r = 10;
  cairo_new_sub_path(cr);
  // Goes clockwise from the top right corner. cairo_arc joins the current point to the start of
  // its arc, so the four corners alone also give the straight sides: this arc ends at (44, 10) and
  // the next starts at (44, 34).
  cairo_arc(cr, size - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, size - r, size - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, size - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.20, 0.42, 0.86);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 4);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // The shaft and the two-sided head are separate sub-paths drawn by one stroke; the head's tip is
  // at (22, 32).
  cairo_move_to(cr, 22, 11);
  cairo_line_to(cr, 22, 31);
  cairo_move_to(cr, 14, 24);
  cairo_line_to(cr, 22, 32);
  cairo_line_to(cr, 30, 24);
  cairo_stroke(cr);
  return FALSE;
}

// Needs an initialised toolkit and a filled config. It stores the widgets that the callbacks
// change later, so it has to come before the main loop.
void build_panel(Shell& s) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so ours can go.
  g_object_unref(css);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s.window = win;
  gtk_widget_set_name(win, "overlay");
  gtk_window_set_title(GTK_WINDOW(win), s.config.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), kWidth, kHeight);
  // A window that cannot be resized takes the size its content requests, so the default size alone
  // would not hold it at 420 by 172.
  gtk_widget_set_size_request(win, kWidth, kHeight);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  gtk_window_stick(GTK_WINDOW(win));
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), TRUE);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_widget_add_events(win, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(win, "button-press-event", G_CALLBACK(on_press), nullptr);
  // The window manager's close is the Close button.
  g_signal_connect_swapped(win, "delete-event", G_CALLBACK(+[](gpointer d) -> gboolean {
                             on_close(nullptr, d);
                             return TRUE;
                           }),
                           &s);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(win), column);

  // Icon at (20, 22), 44 square; the title 14 to its right, 20 from the top.
  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  // This row takes the spare height, which keeps the bar and the buttons at the bottom however
  // short the text is.
  gtk_box_pack_start(GTK_BOX(column), top, TRUE, TRUE, 0);
  GtkWidget* icon = gtk_drawing_area_new();
  gtk_widget_set_size_request(icon, 44, 44);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_widget_set_margin_start(icon, 20);
  gtk_widget_set_margin_top(icon, 22);
  g_signal_connect(icon, "draw", G_CALLBACK(draw_icon), nullptr);
  gtk_box_pack_start(GTK_BOX(top), icon, FALSE, FALSE, 0);

  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_margin_start(texts, 14);
  gtk_widget_set_margin_end(texts, 20);
  gtk_widget_set_margin_top(texts, 20);
  gtk_widget_set_valign(texts, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(top), texts, TRUE, TRUE, 0);

  GtkWidget* title = gtk_label_new(s.config.title.c_str());
  gtk_widget_set_name(title, "title");
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
  gtk_box_pack_start(GTK_BOX(texts), title, FALSE, FALSE, 0);

  s.body_label = gtk_label_new(s.config.body.c_str());
  gtk_widget_set_name(s.body_label, "body");
  gtk_label_set_xalign(GTK_LABEL(s.body_label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(s.body_label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(s.body_label), PANGO_WRAP_WORD_CHAR);
  // The limit of three lines works only together with wrapping and ellipsizing; longer text ends
  // in an ellipsis.
  gtk_label_set_lines(GTK_LABEL(s.body_label), 3);
  gtk_label_set_ellipsize(GTK_LABEL(s.body_label), PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(GTK_LABEL(s.body_label), 1);  // wrap at the column's width
  gtk_box_pack_start(GTK_BOX(texts), s.body_label, FALSE, FALSE, 0);

  s.progress_bar = gtk_progress_bar_new();
  // Each pulse moves the block by a twentieth of the bar; at one pulse every 100 ms that is half
  // the bar's length a second.
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(s.progress_bar), 0.05);
  gtk_widget_set_margin_start(s.progress_bar, 20);
  gtk_widget_set_margin_end(s.progress_bar, 20);
  gtk_widget_set_margin_top(s.progress_bar, 16);
  gtk_box_pack_start(GTK_BOX(column), s.progress_bar, FALSE, FALSE, 0);

  // Buttons: Close 20 from the right and 16 from the bottom, Reopen 8 to its left.
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  gtk_widget_set_margin_end(buttons, 20);
  gtk_widget_set_margin_top(buttons, 14);
  gtk_widget_set_margin_bottom(buttons, 16);
  gtk_box_pack_end(GTK_BOX(column), buttons, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(column), buttons, 2);

  s.reopen_button = gtk_button_new_with_label(s.config.reopenLabel.c_str());
  // Without this the gtk_widget_show_all below would show Reopen from the start;
  // enter_stalled_mode shows it explicitly.
  gtk_widget_set_no_show_all(s.reopen_button, TRUE);
  g_signal_connect(s.reopen_button, "clicked", G_CALLBACK(on_reopen), &s);
  gtk_box_pack_start(GTK_BOX(buttons), s.reopen_button, FALSE, FALSE, 0);

  GtkWidget* close = gtk_button_new_with_label(s.config.closeLabel.c_str());
  g_signal_connect(close, "clicked", G_CALLBACK(on_close), &s);
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(win), keys);
  // Escape sends the button's own clicked signal, so the key and the mouse both end in on_close.
  gtk_widget_add_accelerator(close, "clicked", keys, GDK_KEY_Escape, GdkModifierType(0), GTK_ACCEL_VISIBLE);
  gtk_box_pack_start(GTK_BOX(buttons), close, FALSE, FALSE, 0);

  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
}

}  // namespace

// Sets things up in order of need: options, toolkit, app, probes, logic, panel, then timers. It
// returns 1 when there is no display and 0 once the main loop has ended.
int main(int argc, char** argv) {
  // Our options first: the toolkit gets no arguments, so none of them is taken as its own.
  Shell s;
  s.config = updater::parse_overlay_config(argc, argv);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "corvane-updater: cannot open the display `%s`\n", display ? display : "");
    return 1;
  }

  // May be null when the connection fails; the panel is shown all the same, and the close at the
  // end checks for it.
  s.x11 = XOpenDisplay(nullptr);
  s.clock = std::make_unique<base::SystemClock>();
  const char* path = std::getenv("PATH");
  s.app = updater::locate_app(s.config.appPath, s.config.bundleId, base::xdg::application_dirs(),
                              path ? std::optional<std::string_view>(path) : std::nullopt);
  // The lambda refers to s, which outlives the probes it is handed to because they are a member of
  // it.
  s.probes = std::make_unique<updater::ProcProbes>(
      s.app, [&s](int pid) { return updater::pid_has_viewable_window(s.x11, pid); });
  s.logic = std::make_unique<OverlayLogic>(s.config, *s.clock, *s.probes);

  build_panel(s);
  // Registered after the panel and the logic exist, since the callbacks use both without checking.
  // They first run inside gtk_main.
  s.pulse = g_timeout_add(kPulseMs, on_pulse, &s);
  s.timer = g_timeout_add(kTickMs, on_tick, &s);
  gtk_main();
  if (s.x11) XCloseDisplay(s.x11);
  return 0;
}
