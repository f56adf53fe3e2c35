// The names of the notifications the local pane answers and posts.
#ifndef LOCAL_PANE_CONTROLLER_NAMES_H
#define LOCAL_PANE_CONTROLLER_NAMES_H

// Each string matches its constant's name, so a misspelt notification name will not compile rather
// than silently failing to match.
constexpr const char *TarvorefreshLocalView = "TarvorefreshLocalView";
constexpr const char *TarvoreloadLocalView = "TarvoreloadLocalView";
constexpr const char *TarvolocalViewSelectItem = "TarvolocalViewSelectItem";
constexpr const char *TarvolocalViewEditItem = "TarvolocalViewEditItem";
constexpr const char *TarvosetLocalRoot = "TarvosetLocalRoot";
constexpr const char *TarvomoveLocalRootUp = "TarvomoveLocalRootUp";
constexpr const char *TarvolocalViewContextMenu = "TarvolocalViewContextMenu";
constexpr const char *TarvosingleClick = "TarvosingleClick";
constexpr const char *Tarvounselected = "Tarvounselected";
// Seven of the nine names above; TarvosingleClick and Tarvounselected are not in this list.
constexpr const char *kObserved[] = {TarvorefreshLocalView, TarvoreloadLocalView, TarvolocalViewSelectItem,
                                     TarvolocalViewEditItem, TarvosetLocalRoot, TarvomoveLocalRootUp,
                                     TarvolocalViewContextMenu};

#endif
