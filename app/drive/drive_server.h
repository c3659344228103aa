#pragma once
// An automation channel for scripted end-to-end runs of the studio. It exists
// only when HALVORA_DRIVE_SOCKET=<path> is set: a local socket at that path,
// open to this user alone, that acts on the real widgets as a user would
// (clicks, keys, actions) and reads them back.
//
// Protocol: one JSON object per line each way. A request is {"cmd": ..., ...};
// the reply is {"ok": true, ...} or {"ok": false, "error": text}. Requests are
// served one at a time, in order. A command that acts replies first, then
// acts: an action that opens a modal dialog keeps the channel serving inside
// the dialog's own loop, so the next request can already fill that dialog.
//
// Finding a widget: "name" is an object name, or a path "outer/inner" of
// object names, where a segment "@Class" stands for the first child of that
// class. Visible widgets win over hidden ones. "scope" is "modal" (the active
// modal dialog), "tab" (the current page of the tab holder), "all", or, by
// default, the active modal dialog when one is open and every window
// otherwise. "text" instead of "name" finds a button by its caption.
//
// Reading:
//   ping                                   -> {}
//   find      {name|text}                  -> {found, class, name, visible, enabled, text, checked?, items?}
//                                          (a tree also gives shown: the rows its open folders show,
//                                          two blanks deeper per level)
//   text      {name|text}                  -> {text}
//   dump      {name?}                      -> {widgets: [{name, class, visible, text}]} (named descendants)
//   windows                                -> {windows: [{class, name, title, modal, frame, available}]}
//                                          (frame: the window's frame; available: its screen's
//                                          available geometry; each {x, y, width, height})
//   modal                                  -> {found, class, name, title}
//   tabs                                   -> {tabs: [{index, text, page, current}], current}
//   tab_ready {tab?}                       -> {ready, busy_text}: the tab's actions are enabled again
//   web       {tab?}                       -> {url, title, loaded, text}: the tab's web page, its address
//                                          without a login token; loaded once its first load ended;
//                                          text: the page's text as the previous call read it
//   actions   {tab?}                       -> {actions: [{name, text, enabled, visible}]}
//   grid      {name?, start?, count?}      -> {columns, index, rows, row_count, column_count, selected_columns}
//   rows      {name}                       -> {columns, rows, current}: every top-level row of a tree,
//                                          list or grid, all columns (current: the current row or -1)
//   status                                 -> {text, seen}: the status bar's message now, and every
//                                          message it showed since the channel first saw it
//   menu                                   -> {found, items: [{text, enabled}]} of the open popup menu
//   look      {name}                       -> {width, height, colors, ink}: what the widget paints
//                                          (ink: the share of pixels off its main colour)
//   shot      {name?, path?}               -> {class, width, height, outside}: the window of the widget
//                                          (default: the modal dialog, else the active window), saved
//                                          as a .png at path; outside: visible controls not within it
//   boxes                                  -> {boxes: [...]} the recorded message boxes
//   clipboard                              -> {text}
// Acting:
//   click     {name|text, modifiers?}      a left click on the widget's centre
//   set       {name, value}                line edit, combo box (by item text), check box, spin box,
//                                          text edit, list (value: item texts to select)
//   type      {name?, text, clear?}        key presses into the widget (default: the focus widget)
//   key       {name?, keys}                one key sequence, e.g. "Ctrl+C", into the widget or the focus,
//                                          its window made the active one first, as a user's is
//   action    {name, tab?}                 triggers an enabled action: an exact object name, or a tab
//                                          action's declared name on the current tab (or tab id "tab")
//   tab       {text|index}                 clicks the tab in the tab bar
//   header    {name?, column, vertical?, modifiers?, button?}
//                                          clicks a grid header section (column: text or index);
//                                          button "right" opens its context menu
//   cell      {name?, row, column, how?}   how: "click", "double", "context"
//   item      {name, path, how?, column?, anywhere?}
//                                          a tree or list item by its display texts from the top
//                                          level down (anywhere: the path's tail, among the rows
//                                          loaded so far); how: "click", "double", "expand", "context";
//                                          -> {text, cells: the row's texts in every column}
//   menu_pick {text}                       clicks the entry of the open popup menu
//   js        {code, tab?}                 runs a script in the tab's web page (its result unread)
//   env       {name, value}                sets a HALVORA_… variable of the process (e.g. the box answer)
//   quit                                   closes every window, as the user would
namespace drive {

// Listens when HALVORA_DRIVE_SOCKET is set; otherwise does nothing.
void start_if_requested();

}  // namespace drive
