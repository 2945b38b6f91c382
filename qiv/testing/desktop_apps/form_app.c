/* A GTK 3 form for the desktop access tests: buttons, fields, a checkbox, a
 * menu bar with shortcuts, a long list, and accessible ids on some widgets
 * only. What the person (or the back end) did shows in the status line.
 *
 *   qiv-form-app [--widgets N] [--size WxH]
 *     --widgets N   N more small buttons below the list, all on screen (a
 *                   big tree for the look benchmark)
 *     --size WxH    the window's size (640x480)
 */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>

// The widgets that signal handlers change or read are kept here, since the handlers get no pointer
// to them; main fills them in before the main loop runs.
static GtkWidget* status_label;
static GtkWidget* name_entry;
static GtkWidget* count_label;
static int count;

static void set_id(GtkWidget* widget, const char* id) {
  atk_object_set_accessible_id(gtk_widget_get_accessible(widget), id);
}

static void set_status(const char* text) { gtk_label_set_text(GTK_LABEL(status_label), text); }

static void on_save(GtkButton* button, gpointer data) {
  (void)button;
  (void)data;
  char text[512];
  snprintf(text, sizeof text, "Saved: %s", gtk_entry_get_text(GTK_ENTRY(name_entry)));
  set_status(text);
}

static void on_count(GtkButton* button, gpointer data) {
  (void)button;
  (void)data;
  // The count is raised before it is printed, so the first click turns "Clicks: 0" into "Clicks:
  // 1".
  char text[64];
  snprintf(text, sizeof text, "Clicks: %d", ++count);
  gtk_label_set_text(GTK_LABEL(count_label), text);
}

static void on_menu(GtkMenuItem* item, gpointer data) {
  (void)item;
  // The data is the `said` text given to menu_item. It is a string literal at each call, so
  // nothing has to free it.
  set_status((const char*)data);
}

// Connected to the window, this sees a key before the window's own handling. TRUE ends the
// handling of F5; FALSE lets other keys go on to the shortcuts and the focused widget.
static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  (void)widget;
  (void)data;
  if (event->keyval == GDK_KEY_F5) {
    set_status("Refreshed");
    return TRUE;
  }
  return FALSE;
}

// Appends one item to `menu`. A click and the shortcut both emit "activate", so both reach on_menu
// with the same text. A `key` of 0 adds no shortcut, and a null `said` connects no handler.
static GtkWidget* menu_item(GtkWidget* menu, GtkAccelGroup* accel, const char* label, const char* said,
                            guint key, GdkModifierType mods) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  if (said) g_signal_connect(item, "activate", G_CALLBACK(on_menu), (gpointer)said);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

int main(int argc, char** argv) {
  int extra = 0, width = 640, height = 480;
  // The bound keeps argv[i + 1] within the arguments, so an option given last without a value is
  // ignored. "--size 800x600" sets both numbers, while "--size 800" sets the width and leaves the
  // height at 480.
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--widgets") == 0) extra = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--size") == 0) sscanf(argv[i + 1], "%dx%d", &width, &height);
  }
  // The name is set before gtk_init so that GTK starts with it instead of one taken from argv[0].
  g_set_prgname("qiv-form-app");
  g_set_application_name("qiv-form-app");
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Form");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), NULL);
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(window), outer);

  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* file = gtk_menu_item_new_with_mnemonic("_File");
  GtkWidget* file_menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), file_menu);
  menu_item(file_menu, accel, "_New", "New form", GDK_KEY_n, GDK_CONTROL_MASK);
  menu_item(file_menu, accel, "_Export", "Exported", GDK_KEY_e, GDK_CONTROL_MASK);
  // Recent opens a submenu instead of reporting a text, so it is built by hand and appended after
  // its own items are in place.
  GtkWidget* recent = gtk_menu_item_new_with_mnemonic("_Recent");
  GtkWidget* recent_menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(recent), recent_menu);
  menu_item(recent_menu, accel, "one.txt", "Opened one.txt", 0, 0);
  menu_item(recent_menu, accel, "two.txt", "Opened two.txt", 0, 0);
  gtk_menu_shell_append(GTK_MENU_SHELL(file_menu), recent);
  GtkWidget* print = menu_item(file_menu, accel, "_Print", "Printed", 0, 0);
  // An insensitive item is drawn greyed out and takes no clicks, which gives the tests a disabled
  // entry to find.
  gtk_widget_set_sensitive(print, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
  GtkWidget* edit = gtk_menu_item_new_with_mnemonic("_Edit");
  GtkWidget* edit_menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(edit), edit_menu);
  menu_item(edit_menu, accel, "_Undo", "Undone", GDK_KEY_z, GDK_CONTROL_MASK);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), edit);
  gtk_box_pack_start(GTK_BOX(outer), bar, FALSE, FALSE, 0);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 4);
  gtk_box_pack_start(GTK_BOX(outer), grid, FALSE, FALSE, 0);

  GtkWidget* name_caption = gtk_label_new("Name");
  gtk_grid_attach(GTK_GRID(grid), name_caption, 0, 0, 1, 1);
  name_entry = gtk_entry_new();
  set_id(name_entry, "name-field");
  // The caption beside the entry is a separate label that is not linked to it, so the accessible
  // name is set on the entry itself.
  atk_object_set_name(gtk_widget_get_accessible(name_entry), "Name");
  gtk_grid_attach(GTK_GRID(grid), name_entry, 1, 0, 1, 1);

  GtkWidget* city = gtk_entry_new();  // no id: found by role and name
  atk_object_set_name(gtk_widget_get_accessible(city), "City");
  // The swapped connection passes the data as the first argument, so set_status receives
  // "Submitted" as its text when Return is pressed in the field.
  g_signal_connect_swapped(city, "activate", G_CALLBACK(set_status), "Submitted");
  gtk_grid_attach(GTK_GRID(grid), city, 1, 1, 1, 1);

  GtkWidget* subscribe = gtk_check_button_new_with_label("Subscribe");
  set_id(subscribe, "subscribe");
  gtk_grid_attach(GTK_GRID(grid), subscribe, 1, 2, 1, 1);

  GtkWidget* save = gtk_button_new_with_label("Save");
  set_id(save, "save-button");
  atk_object_set_description(gtk_widget_get_accessible(save), "Saves the form");
  g_signal_connect(save, "clicked", G_CALLBACK(on_save), NULL);
  gtk_grid_attach(GTK_GRID(grid), save, 0, 3, 1, 1);

  // This button has no accessible id, unlike Save, and is told apart by its label.
  GtkWidget* counter = gtk_button_new_with_label("Count");
  g_signal_connect(counter, "clicked", G_CALLBACK(on_count), NULL);
  gtk_grid_attach(GTK_GRID(grid), counter, 1, 3, 1, 1);
  count_label = gtk_label_new("Clicks: 0");
  gtk_grid_attach(GTK_GRID(grid), count_label, 2, 3, 1, 1);

  status_label = gtk_label_new("Ready");
  set_id(status_label, "status");
  gtk_box_pack_start(GTK_BOX(outer), status_label, FALSE, FALSE, 0);

  GtkWidget* scroller = gtk_scrolled_window_new(NULL, NULL);
  // The -1 leaves the width to the layout. The 200 pixel height is far less than 100 rows need, so
  // most rows start out of sight and have to be scrolled to.
  gtk_widget_set_size_request(scroller, -1, 200);
  GtkWidget* list = gtk_list_box_new();
  set_id(list, "long-list");
  for (int i = 1; i <= 100; ++i) {
    char text[32];
    snprintf(text, sizeof text, "Row %d", i);
    gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(text), -1);
  }
  // A list box does not scroll by itself, so GTK puts it inside a viewport here.
  gtk_container_add(GTK_CONTAINER(scroller), list);
  // Only this child of the outer box expands, so spare window height goes to the list and the
  // other parts keep their natural height.
  gtk_box_pack_start(GTK_BOX(outer), scroller, TRUE, TRUE, 0);

  if (extra > 0) {
    // Small buttons, all on screen at once (a view shows only the rows in
    // sight as showing), 50 to a row.
    GtkCssProvider* css = gtk_css_provider_new();
    // The provider is added for the whole screen, so the "many" class in the selector is what
    // keeps the normal buttons above unchanged.
    gtk_css_provider_load_from_data(css, "grid.many button { padding: 0; min-height: 0; min-width: 0; }", -1, NULL);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GtkWidget* many = gtk_grid_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(many), "many");
    for (int i = 0; i < extra; ++i) {
      char text[16];
      snprintf(text, sizeof text, "%d", i + 1);
      // Column and row come from the index: i = 49 goes to column 49 of row 0, and i = 50,
      // labelled "51", starts row 1 at column 0.
      gtk_grid_attach(GTK_GRID(many), gtk_button_new_with_label(text), i % 50, i / 50, 1, 1);
    }
    gtk_box_pack_start(GTK_BOX(outer), many, FALSE, FALSE, 0);
  }

  gtk_widget_show_all(window);
  // The focus is set explicitly so that typing goes to the name field from the start.
  gtk_widget_grab_focus(name_entry);
  gtk_window_present(GTK_WINDOW(window));
  // Blocks until the window is destroyed, whose handler calls gtk_main_quit.
  gtk_main();
  return 0;
}
