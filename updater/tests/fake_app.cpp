// A stand-in for the new desktop app: it notes each start in "launched" beside
// its executable and shows a window, at once or after the milliseconds in its
// first argument (a negative value: never).
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string exe(self, static_cast<size_t>(n));
    std::string dir = exe.substr(0, exe.rfind('/'));
    if (FILE* f = std::fopen((dir + "/launched").c_str(), "a")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  long delay = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Corvane");
  gtk_window_set_default_size(GTK_WINDOW(win), 200, 100);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (delay == 0) {
    gtk_widget_show_all(win);
  } else if (delay > 0) {
    g_timeout_add(static_cast<guint>(delay), +[](gpointer w) -> gboolean {
      gtk_widget_show_all(GTK_WIDGET(w));
      return G_SOURCE_REMOVE;
    }, win);
  }
  gtk_main();
  return 0;
}
