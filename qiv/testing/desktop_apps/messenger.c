/* A GTK 3 messenger for the desktop access tests: conversations, their
 * messages, a composer and Send (the button or Return in the composer).
 * It shows what the Computer's test evidence provider reads: the selected
 * conversation row (accessible id "conversation-<name>"), the composer as a
 * multi-line text (id "composer"), and each outgoing message as a line
 * "me: <text>".
 *
 *   qiv-messenger [--lose-sent]   the composer empties on send, but the
 *                                 message never shows (a send that cannot
 *                                 be confirmed)
 */
#include <gtk/gtk.h>
#include <string.h>

static gboolean lose_sent;
static GtkWidget* window;
static GtkWidget* header;
static GtkWidget* composer;
static GtkWidget* messages;
/* The position in this array is the conversation's index everywhere: it picks the list row, the
   array in `sent` and the value of `current`. */
static const char* names[] = {"Ada", "Grace", "Linus"};
/* Texts sent in each conversation, oldest first and without the "me: " prefix. The arrays own
   their strings and free them with g_free. */
static GPtrArray* sent[3];
static int current;

/* Rebuilds the message pane from scratch for one conversation: the header, the window title, a
   fixed incoming line, then the stored texts. Nothing is kept in the widgets, so calling it again
   for the current conversation is how a new message appears. */
static void show_conversation(int index) {
  current = index;
  char text[128];
  snprintf(text, sizeof text, "Conversation with %s", names[index]);
  gtk_label_set_text(GTK_LABEL(header), text);
  snprintf(text, sizeof text, "Messenger - %s", names[index]);
  gtk_window_set_title(GTK_WINDOW(window), text);
  /* GTK returns a fresh list, so the children can be destroyed while it is walked. Freeing the
     list afterwards releases only its nodes. */
  GList* children = gtk_container_get_children(GTK_CONTAINER(messages));
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  snprintf(text, sizeof text, "%s: Hello from the other side", names[index]);
  GtkWidget* incoming = gtk_label_new(text);
  atk_object_set_accessible_id(gtk_widget_get_accessible(incoming), "incoming-1");
  gtk_box_pack_start(GTK_BOX(messages), incoming, FALSE, FALSE, 0);
  for (guint i = 0; i < sent[index]->len; ++i) {
    char* line = g_strdup_printf("me: %s", (const char*)g_ptr_array_index(sent[index], i));
    GtkWidget* label = gtk_label_new(line);
    /* The label holds its own copy of the text, so the line can be freed at once. */
    g_free(line);
    char id[32];
    /* Ids count from 1 within the shown conversation, so the first text sent to Ada and the first
       sent to Grace both get "outgoing-1". */
    snprintf(id, sizeof id, "outgoing-%u", i + 1);
    atk_object_set_accessible_id(gtk_widget_get_accessible(label), id);
    gtk_box_pack_start(GTK_BOX(messages), label, FALSE, FALSE, 0);
  }
  gtk_widget_show_all(messages);
}

/* Shared by the Send button and the Return key. An empty composer sends nothing and redraws
   nothing, but a text of spaces alone counts as a message. */
static void on_send(void) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(composer));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  if (*text) {
    /* The array gets a copy because `text` is freed below. With lose_sent the text is dropped
       here, yet the composer is still emptied and the pane redrawn, so the send looks done but no
       line appears. */
    if (!lose_sent) g_ptr_array_add(sent[current], g_strdup(text));
    gtk_text_buffer_set_text(buffer, "", -1);
    show_conversation(current);
  }
  g_free(text);
}

/* Return sends, as in most messengers; Shift+Return breaks the line. */
static gboolean on_composer_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  (void)widget;
  (void)data;
  if ((event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) && !(event->state & GDK_SHIFT_MASK)) {
    on_send();
    /* TRUE stops the text view from also inserting a line break into the composer that was just
       emptied. */
    return TRUE;
  }
  return FALSE;
}

static void on_row(GtkListBox* box, GtkListBoxRow* row, gpointer data) {
  (void)box;
  (void)data;
  /* GTK passes a null row when the selection is cleared; the pane then keeps the conversation it
     shows. */
  if (row) show_conversation(gtk_list_box_row_get_index(row));
  gtk_widget_grab_focus(composer);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--lose-sent") == 0) lose_sent = TRUE;
  }
  g_set_prgname("qiv-messenger");
  g_set_application_name("qiv-messenger");
  gtk_init(&argc, &argv);
  /* The arrays must exist before the first row is selected below, since show_conversation reads
     the length of the chosen one. */
  for (int i = 0; i < 3; ++i) sent[i] = g_ptr_array_new_with_free_func(g_free);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* panes = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_container_add(GTK_CONTAINER(window), panes);

  GtkWidget* conversations = gtk_list_box_new();
  atk_object_set_accessible_id(gtk_widget_get_accessible(conversations), "conversations");
  for (int i = 0; i < 3; ++i) {
    GtkWidget* row = gtk_list_box_row_new();
    gtk_container_add(GTK_CONTAINER(row), gtk_label_new(names[i]));
    AtkObject* accessible = gtk_widget_get_accessible(row);
    /* The name sits on the row itself, so the row can be found without looking into its label. */
    atk_object_set_name(accessible, names[i]);
    char id[64];
    snprintf(id, sizeof id, "conversation-%s", names[i]);
    /* Lower-cases the whole id by ASCII rules, whatever the locale: "conversation-Ada" becomes
       "conversation-ada". */
    for (char* c = id; *c; ++c) *c = g_ascii_tolower(*c);
    atk_object_set_accessible_id(accessible, id);
    gtk_list_box_insert(GTK_LIST_BOX(conversations), row, -1);
  }
  gtk_box_pack_start(GTK_BOX(panes), conversations, FALSE, FALSE, 0);

  GtkWidget* right = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  header = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(right), header, FALSE, FALSE, 0);
  messages = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_box_pack_start(GTK_BOX(right), messages, TRUE, TRUE, 0);
  GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  composer = gtk_text_view_new();
  gtk_widget_set_size_request(composer, -1, 48);
  atk_object_set_accessible_id(gtk_widget_get_accessible(composer), "composer");
  atk_object_set_name(gtk_widget_get_accessible(composer), "Message");
  g_signal_connect(composer, "key-press-event", G_CALLBACK(on_composer_key), NULL);
  gtk_box_pack_start(GTK_BOX(bottom), composer, TRUE, TRUE, 0);
  GtkWidget* send = gtk_button_new_with_label("Send");
  atk_object_set_accessible_id(gtk_widget_get_accessible(send), "send");
  /* Connected swapped, as on_send uses none of the signal's arguments. */
  g_signal_connect_swapped(send, "clicked", G_CALLBACK(on_send), NULL);
  gtk_box_pack_start(GTK_BOX(bottom), send, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(right), bottom, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(panes), right, TRUE, TRUE, 0);

  /* Connected only once the header, message box and composer exist, since on_row reaches all
     three. */
  g_signal_connect(conversations, "row-selected", G_CALLBACK(on_row), NULL);
  gtk_widget_show_all(window);
  /* Selecting the first row emits "row-selected", and that fills the header, title and messages
     for Ada. Without it the window would open with an empty pane. */
  gtk_list_box_select_row(GTK_LIST_BOX(conversations), gtk_list_box_get_row_at_index(GTK_LIST_BOX(conversations), 0));
  gtk_widget_grab_focus(composer);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
