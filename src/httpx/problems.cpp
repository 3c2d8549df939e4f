/*
 * Turns a Problem into the JSON error answer a handler returns, and logs the failures that are the
 * server's own or another server's. One constant table gives each Problem its HTTP status, its
 * code for the client, its message for the user and its event name for the log; a compile-time
 * check ties the table to the enum. Answer and AnswerWith only build a response from a row,
 * through WriteError. The Fail functions take the error that caused the problem as well: they log
 * it when the row's status is 5xx, then answer. Nothing here changes after compilation, so the
 * functions share no state but the table.
 */
#include "httpx/problems.hpp"

#include <array>
#include <string>

#include "httpx/json.hpp"

namespace korvel::httpx {

namespace {

using P = Problem;

// Code shared by most of the 500 rows: the client is told only that the server failed, and the
// event name in the log says where. The message does not always separate them either.
// LibrarySettingsReadFailed, SuwayomiSettingsReadFailed and AliasReadFailed all answer
// internal_error with "Impossible de lire les réglages", but log library_settings_read_failed,
// source_settings_read_failed and alias_read_failed.
constexpr std::string_view kInternal = "internal_error";

// In the order of the enum (checked below), so Describe is an index.
constexpr ProblemInfo kTable[] = {
    {P::InvalidID, 400, "invalid_id", "Identifiant invalide", ""},
    {P::InvalidMangaID, 400, "invalid_id", "Identifiant de manga invalide", ""},
    {P::InvalidChapterID, 400, "invalid_id", "Identifiant de chapitre invalide", ""},
    {P::InvalidBody, 400, "invalid_body", "Requête invalide", ""},
    {P::MissingProgressFields, 400, "invalid_body", "Il manque le manga, le chapitre ou la session de lecture", ""},
    {P::MissingPosition, 400, "invalid_body", "Il manque le chapitre ou le numéro de page", ""},
    {P::PageBeyondChapter, 400, "invalid_body", "Cette page dépasse le nombre de pages du chapitre", ""},
    {P::MissingRead, 400, "invalid_body", "read manquant", ""},
    {P::MissingBookmarkFields, 400, "invalid_body", "Il manque le manga, le chapitre ou la page", ""},
    {P::ValueNotAllowed, 400, "invalid_body", "Valeur non autorisée", ""},
    {P::MissingPairingCode, 400, "invalid_body", "Code d'association manquant", ""},
    {P::PathNotText, 400, "invalid_body", "path must be a string", ""},
    {P::PathNotAbsolute, 400, "invalid_path", "Le chemin doit être absolu", ""},
    {P::PathNotWritable, 400, "invalid_path", "Ce dossier n'est pas accessible en écriture : ", ""},
    {P::ChapterMismatch, 400, "chapter_mismatch", "Ce chapitre n'appartient pas à ce manga", ""},
    {P::ProgressRefused, 400, "invalid_progress", "Impossible d'enregistrer la progression — manga ou chapitre inconnu",
     ""},
    {P::InvalidPairingToken, 401, "invalid_pairing_token", "Code d'association invalide, expiré ou déjà utilisé", ""},
    {P::SessionExpired, 401, "unauthenticated", "Session expirée — reconnecte cet appareil", ""},
    {P::MangaNotFound, 404, "manga_not_found", "Manga introuvable", ""},
    {P::ChapterNotFound, 404, "chapter_not_found", "Chapitre introuvable", ""},
    {P::ChapterWithoutPages, 404, "chapter_not_found", "Chapitre introuvable ou sans page", ""},
    {P::ChapterNotInManga, 404, "chapter_not_found", "Ce chapitre n'appartient pas à ce manga", ""},
    {P::PageNotFound, 404, "page_not_found", "Page introuvable", ""},
    {P::CoverNotFound, 404, "cover_not_found", "Ce manga n'a pas de couverture", ""},
    {P::ProgressNotFound, 404, "progress_not_found", "Aucune progression enregistrée pour ce manga", ""},
    {P::ProviderNotFound, 404, "provider_not_found", "Source inconnue", ""},
    {P::InvalidSource, 400, "invalid_source", "Pour désigner une vraie source, utilise la recherche assistée", ""},
    {P::MissingMetadataSource, 400, "invalid_body", "Il manque la source ou l'identifiant du manga distant", ""},
    {P::MissingPageID, 400, "invalid_body", "page_id manquant", ""},
    {P::PageMismatch, 400, "page_mismatch", "Cette page n'appartient pas à ce manga", ""},
    {P::RefreshMangaNotFound, 404, "not_found", "Manga introuvable", ""},
    {P::BrowseUnsupported, 400, "unsupported", "Cette source ne propose pas de catalogue à parcourir", ""},
    {P::MissingRemoteRef, 400, "invalid_query", "Il manque la source ou l'identifiant du manga", ""},
    {P::CoverURLNotAllowed, 400, "invalid_url", "Adresse de couverture non prise en charge", ""},
    {P::BodyNotDecodable, 400, "invalid_body", "Corps de requête invalide", ""},
    {P::SuwayomiSettingsInvalid, 400, "invalid_body",
     "show_adult_content must be a boolean, enabled_languages a string array", ""},
    {P::NoSourceToFollow, 400, "no_source",
     "Ce manga n'a pas de source connue : il a été ajouté à la main dans le dossier, il n'y a rien à surveiller.", ""},
    {P::MissingRelayFields, 400, "invalid_body", "Il manque la source, le manga distant ou le chapitre de reprise", ""},
    {P::RelayChapterNotFound, 400, "chapter_not_found", "Ce chapitre n'existe pas sur cette source", ""},
    {P::MissingEnabled, 400, "invalid_body", "enabled manquant", ""},
    {P::MissingChapterID, 400, "invalid_body", "chapter_id manquant", ""},
    {P::InvalidArchive, 400, "invalid_archive", "Archive refusée", ""},
    {P::MissingImportTitle, 400, "invalid_body", "Titre manquant", ""},
    {P::ImportFailed, 400, "import_failed", "L'import a échoué", ""},
    {P::IntegrityAlreadyRunning, 409, "already_running", "Une vérification est déjà en cours", ""},
    {P::NoFileReceived, 400, "invalid_body", "Aucun fichier reçu", ""},
    {P::InvalidBackup, 400, "invalid_backup", "Ce fichier n'est pas une sauvegarde Korvel utilisable", ""},
    {P::RestoreFailed, 400, "restore_failed", "La restauration n'a pas pu démarrer", ""},
    {P::UpdateFailed, 500, "update_failed", "Échec de la mise à jour — voir le statut pour le détail",
     "update_install_failed"},
    {P::MissingDownloadFields, 400, "invalid_body", "Il manque la source, le manga ou le chapitre", ""},
    {P::MissingBatchFields, 400, "invalid_body", "Il manque la source ou l'identifiant du manga", ""},
    {P::MissingMinFreeMB, 400, "invalid_body", "min_free_mb manquant", ""},
    {P::InvalidThreshold, 400, "invalid_threshold", "Seuil invalide", ""},
    {P::RemoteChapterNotFound, 404, "chapter_not_found", "Chapitre inconnu de cette source", ""},
    {P::InvalidAlias, 400, "invalid_alias",
     "Entre 3 et 32 caractères : lettres, chiffres et tirets, en commençant par une lettre ou un chiffre.", ""},
    {P::NoRemoteAddress, 409, "no_remote_address",
     "L'accès à distance n'est pas actif : il n'y a pas encore d'adresse à raccourcir.", ""},
    {P::AliasTaken, 409, "alias_taken", "Ce nom est déjà pris. Essaie autre chose, par exemple en ajoutant ton prénom.",
     ""},
    {P::AliasServiceOff, 409, "alias_unavailable",
     "Les liens courts ne sont pas proposés par cette version de Korvel : aucun service de liens courts n'est configuré.",
     ""},

    {P::LibraryLoadFailed, 500, kInternal, "Impossible de charger la bibliothèque", "manga_list_failed"},
    {P::MangaLoadFailed, 500, kInternal, "Impossible de charger ce manga", "manga_read_failed"},
    {P::MetadataUnlockFailed, 500, kInternal, "Impossible de rendre ce champ à la gestion automatique",
     "manga_metadata_unlock_failed"},
    {P::MetadataSaveFailed, 500, kInternal, "Impossible d'enregistrer les informations", "manga_metadata_save_failed"},
    {P::SourceSaveFailed, 500, kInternal, "Impossible d'enregistrer la provenance", "manga_source_save_failed"},
    {P::MetadataRefreshSaveFailed, 500, kInternal, "Impossible d'enregistrer les métadonnées",
     "manga_metadata_refresh_failed"},
    {P::NoSources, 503, "no_sources", "Aucune source externe n'est disponible", "manga_metadata_no_sources"},
    {P::CoverSaveFailed, 500, kInternal, "Impossible d'enregistrer la couverture", "manga_cover_save_failed"},
    {P::FavoriteAddFailed, 500, kInternal, "Impossible d'ajouter aux favoris", "favorite_add_failed"},
    {P::FavoriteRemoveFailed, 500, kInternal, "Impossible de retirer des favoris", "favorite_remove_failed"},
    {P::ArchiveSaveFailed, 500, kInternal, "Impossible de modifier l'archivage", "manga_archive_save_failed"},
    {P::CategoriesReadFailed, 500, kInternal, "Impossible de lire les catégories", "categories_read_failed"},
    {P::CategoriesUnavailable, 500, kInternal, "Catégories indisponibles", "categories_unavailable"},
    {P::CategoriesSaveFailed, 500, kInternal, "Impossible d'enregistrer les catégories", "categories_save_failed"},
    {P::CategoriesRereadFailed, 500, kInternal, "Impossible de relire les catégories", "categories_reread_failed"},
    {P::MangaFolderUnresolved, 500, kInternal, "Impossible de localiser le dossier du manga",
     "manga_folder_unresolved"},
    {P::MangaFilesDeleteFailed, 500, kInternal, "Impossible de supprimer les fichiers du manga",
     "manga_delete_files_failed"},
    {P::MangaDeleteFailed, 500, kInternal, "Impossible de supprimer ce manga", "manga_delete_failed"},
    {P::SettingsUnavailable, 500, kInternal, "Réglages indisponibles", "settings_unavailable"},
    {P::SortSaveFailed, 500, kInternal, "Impossible d'enregistrer le tri", "library_sort_save_failed"},
    {P::ChaptersLoadFailed, 500, kInternal, "Impossible de charger les chapitres", "chapters_read_failed"},
    {P::ChapterLoadFailed, 500, kInternal, "Impossible de charger ce chapitre", "chapter_read_failed"},
    {P::PagesLoadFailed, 500, kInternal, "Impossible de charger les pages", "pages_read_failed"},
    {P::PageLoadFailed, 500, kInternal, "Impossible de charger cette page", "page_read_failed"},
    {P::FavoritesLoadFailed, 500, kInternal, "Impossible de charger les favoris", "favorites_read_failed"},
    {P::FavoriteReadFailed, 500, kInternal, "Impossible de lire l'état du favori", "favorite_read_failed"},
    {P::ProgressReadFailed, 500, kInternal, "Impossible de lire la progression", "progress_read_failed"},
    {P::ProgressSaveFailed, 500, kInternal, "Impossible d'enregistrer la progression", "progress_save_failed"},
    {P::LaterProgressClearFailed, 500, kInternal, "Impossible d'effacer la progression des chapitres suivants",
     "progress_clear_failed"},
    {P::PositionRereadFailed, 500, kInternal, "Position enregistrée, mais impossible de la relire",
     "progress_reread_failed"},
    {P::MarkReadFailed, 500, kInternal, "Impossible de marquer ce chapitre comme lu", "chapter_mark_read_failed"},
    {P::MarkUnreadFailed, 500, kInternal, "Impossible de marquer ce chapitre comme non lu",
     "chapter_mark_unread_failed"},
    {P::HistoryReadFailed, 500, kInternal, "Impossible de lire l'historique", "history_read_failed"},
    {P::ChapterFolderUnresolved, 500, kInternal, "Impossible de localiser le dossier du chapitre",
     "chapter_folder_unresolved"},
    {P::ChapterFilesDeleteFailed, 500, kInternal, "Impossible de supprimer les fichiers du chapitre",
     "chapter_delete_files_failed"},
    {P::ChapterDeleteFailed, 500, kInternal, "Impossible de supprimer ce chapitre", "chapter_delete_failed"},
    {P::BookmarksReadFailed, 500, kInternal, "Impossible de lire les signets", "bookmarks_read_failed"},
    {P::BookmarkSaveFailed, 500, kInternal, "Impossible d'enregistrer le signet", "bookmark_save_failed"},
    {P::BookmarkDeleteFailed, 500, kInternal, "Impossible de supprimer le signet", "bookmark_delete_failed"},
    {P::ReaderDefaultsSaveFailed, 500, kInternal, "Impossible d'enregistrer les réglages de lecture par défaut",
     "reader_defaults_save_failed"},
    {P::ReaderSettingsReadFailed, 500, kInternal, "Impossible de lire les réglages de lecture",
     "reader_settings_read_failed"},
    {P::ReaderSettingsSaveFailed, 500, kInternal, "Impossible d'enregistrer les réglages de lecture",
     "reader_settings_save_failed"},
    {P::LibrarySettingsReadFailed, 500, kInternal, "Impossible de lire les réglages", "library_settings_read_failed"},
    {P::LibrarySettingsSaveFailed, 500, kInternal, "Impossible d'enregistrer les réglages",
     "library_settings_save_failed"},
    {P::BrowseFailed, 500, "browse_failed", "Impossible d'ouvrir le sélecteur de dossier", "browse_folder_failed"},
    {P::OpenFolderFailed, 500, "open_failed", "Impossible d'ouvrir le dossier", "open_folder_failed"},
    {P::ScanFailed, 500, "scan_failed", "L'actualisation de la bibliothèque a échoué", "library_scan_failed"},
    {P::DevicesListFailed, 500, kInternal, "Impossible de lister les appareils", "devices_list_failed"},
    {P::DeviceRevokeFailed, 500, kInternal, "Impossible de déconnecter cet appareil", "device_revoke_failed"},
    {P::PairingCodeFailed, 500, kInternal, "Impossible de générer le code d'association", "pairing_code_failed"},
    {P::PairingStateFailed, 500, kInternal, "Impossible de vérifier l'état de l'association", "pairing_state_failed"},
    {P::SourceOrderReadFailed, 500, kInternal, "Impossible de lire l'ordre des sources", "source_order_read_failed"},
    {P::SourceOrderSaveFailed, 500, kInternal, "Impossible d'enregistrer l'ordre", "source_order_save_failed"},
    {P::HiddenSourcesReadFailed, 500, kInternal, "Impossible de lire les sources masquées",
     "hidden_sources_read_failed"},
    {P::HiddenSourcesSaveFailed, 500, kInternal, "Impossible d'enregistrer", "hidden_sources_save_failed"},
    {P::SuwayomiSettingsReadFailed, 500, kInternal, "Impossible de lire les réglages", "source_settings_read_failed"},
    {P::SuwayomiSettingsSaveFailed, 500, kInternal, "Impossible de mettre à jour les réglages",
     "source_settings_save_failed"},
    {P::FollowsReadFailed, 500, kInternal, "Impossible de lire les suivis", "follows_read_failed"},
    {P::PendingCountFailed, 500, kInternal, "Impossible de compter les nouveautés", "follows_pending_failed"},
    {P::FollowSaveFailed, 500, kInternal, "Impossible d'enregistrer le suivi", "follow_save_failed"},
    {P::FollowRemoveFailed, 500, kInternal, "Impossible de retirer le suivi", "follow_remove_failed"},
    {P::FollowSeenFailed, 500, kInternal, "Échec", "follow_seen_failed"},
    {P::RelaySaveFailed, 500, kInternal, "Impossible d'enregistrer la source de relève", "relay_save_failed"},
    {P::RelayInitFailed, 500, kInternal, "Impossible d'initialiser le suivi de relève", "relay_init_failed"},
    {P::ReadaheadReadFailed, 500, kInternal, "Impossible de lire le réglage", "readahead_read_failed"},
    {P::ReadaheadSaveFailed, 500, kInternal, "Impossible d'enregistrer le réglage", "readahead_save_failed"},
    {P::LibraryWalkFailed, 500, kInternal, "Impossible de parcourir le dossier de la bibliothèque",
     "import_scan_failed"},
    {P::DownloadsLoadFailed, 500, kInternal, "Impossible de charger les téléchargements", "downloads_list_failed"},
    {P::DownloadEnqueueFailed, 500, kInternal, "Impossible de mettre ce téléchargement en file",
     "download_enqueue_failed"},
    {P::DownloadsCheckFailed, 500, kInternal, "Impossible de vérifier les téléchargements en cours",
     "download_existing_check_failed"},
    {P::DownloadHistoryClearFailed, 500, kInternal, "Impossible d'effacer l'historique des téléchargements",
     "download_history_clear_failed"},
    {P::DownloadRetryFailed, 500, kInternal, "Impossible de relancer ce téléchargement", "download_retry_failed"},
    {P::DownloadCancelFailed, 500, kInternal, "Impossible d'annuler ce téléchargement", "download_cancel_failed"},
    {P::ThresholdSaveFailed, 500, kInternal, "Impossible d'enregistrer le seuil", "storage_threshold_save_failed"},
    {P::AliasReadFailed, 500, kInternal, "Impossible de lire les réglages", "alias_read_failed"},
    {P::AliasSecretFailed, 500, kInternal, "Impossible de préparer la session", "alias_secret_failed"},
    {P::AliasSaveFailed, 500, kInternal, "Impossible d'enregistrer les réglages", "alias_save_failed"},
    {P::SourceBrowseFailed, 502, "source_error", "La source n'a pas répondu", "source_browse_failed"},
    {P::RemoteMangaFailed, 502, "source_error", "La source n'a pas pu fournir ce manga", "remote_manga_failed"},
    {P::RemoteChaptersFailed, 502, "source_error", "La source n'a pas pu fournir les chapitres",
     "remote_chapters_failed"},
    {P::CoverUpstreamUnavailable, 502, "upstream_unavailable", "Couverture indisponible", "cover_proxy_failed"},
    {P::CoverUpstreamError, 502, "upstream_error", "Couverture indisponible", "cover_proxy_refused"},
    {P::ExtensionsListFailed, 502, "suwayomi_error",
     "Impossible de lister les sources — le moteur de sources ne répond pas", "extensions_list_failed"},
    {P::ExtensionInstallFailed, 502, "suwayomi_error", "L'ajout a échoué : ", "extension_install_failed"},
    {P::ExtensionUninstallFailed, 502, "suwayomi_error", "Le retrait a échoué : ", "extension_uninstall_failed"},
    {P::RelaySourceFailed, 502, "source_error", "La source n'a pas pu fournir ce manga", "relay_source_failed"},
    {P::AliasServiceUnavailable, 502, "service_unavailable",
     "Impossible de joindre le service de liens courts. Réessaie dans un moment.", "alias_claim_failed"},
};

// Evaluated by the compiler in the static_assert below. Besides size and order it compares two
// booleans per row: is the status 500 or more, and is there an event. PageNotFound, 404 without an
// event, gives false and false and passes; a 500 row with an empty event would give true and false
// and stop the build, as would a 404 row that names one.
constexpr bool tableInEnumOrder() {
  // Count_ stands for the number of problems, so it has no row of its own. A problem added before
  // it without a row here makes the two numbers differ. Without this test, a row missing at the
  // end would go unnoticed, since the loop only visits rows that exist.
  if (std::size(kTable) != static_cast<size_t>(Problem::Count_)) return false;
  for (size_t i = 0; i < std::size(kTable); ++i) {
    // This is the only use of a row's problem field in this file. With the rows of InvalidID and
    // InvalidMangaID swapped the size would still be right, but row 0 would hold the value 1 and
    // the check would fail at i = 0.
    if (static_cast<size_t>(kTable[i].problem) != i) return false;
    // A server fault always has its event; a refusal never logs.
    if ((kTable[i].status >= 500) != !kTable[i].event.empty()) return false;
  }
  // From here on, position i in the table and enumerator value i mean the same problem.
  return true;
}
// A misplaced row would otherwise compile and answer with another problem's status and text.
// Adding a problem therefore takes two edits that must agree: the enumerator, and a row at the
// same position. Fail relies on the event part of the check, as it logs info.event for a 5xx row
// without testing whether it is empty.
static_assert(tableInEnumOrder(), "one row per Problem, in enum order, events exactly on 5xx rows");

}  // namespace

// The index is not checked at run time, so p must be a real problem: Count_ equals the number of
// rows and would point one past the last. The returned reference is into a constant with static
// storage and stays valid for the whole run, so callers can hold it without copying the row.
const ProblemInfo& Describe(Problem p) { return kTable[static_cast<size_t>(p)]; }

// Puts detail straight after the row's message, with no separator of its own. The rows written for
// this end in " : ", such as PathNotWritable: with the detail "/data" the client reads "Ce dossier
// n'est pas accessible en écriture : /data". A message that ends in a full stop or a plain word
// would run into the detail.
http::Response Answer(Problem p, std::string_view detail) {
  const auto& info = Describe(p);
  // The usual case needs no string built: the row's text is passed on as it is. For a row ending
  // in " : " the colon then stays, with nothing after it.
  if (detail.empty()) return WriteError(info.status, info.code, info.message);
  std::string message(info.message);
  // detail may hold any bytes, a folder name for instance. It needs no escaping here, because
  // WriteError encodes the message through EncodeJSON, which escapes quotes and control characters
  // and replaces ill-formed UTF-8.
  message += detail;
  return WriteError(info.status, info.code, message);
}

// Replaces the row's message where Answer extends it; status and code still come from the row. A
// client that decides by code sees no difference: AnswerWith(Problem::InvalidArchive, "Fichier
// vide") is still a 400 with invalid_archive, only worded differently.
http::Response AnswerWith(Problem p, std::string_view message) {
  const auto& info = Describe(p);
  // An empty message falls back to the row's own, so a caller can pass on a text that may be
  // missing and the user still gets a sentence.
  return WriteError(info.status, info.code, message.empty() ? info.message : message);
}

// The cause is for the log and the row for the client: cause.message never enters this answer.
// With ProgressSaveFailed the log gets progress_save_failed and the cause, while the client gets a
// 500 with internal_error and "Impossible d'enregistrer la progression". For a row below 500 the
// cause is dropped altogether, so a handler that needs a trace of it has to log it itself.
http::Response Fail(const http::Request& r, util::Logger& log, const Error& cause, Problem p) {
  const auto& info = Describe(p);
  // The same limit as in tableInEnumOrder, which guarantees an event name from 500 up and none
  // below. Moving one without the other would log lines with an empty event or leave named events
  // unlogged.
  if (info.status >= 500) {
    // The request's context ends when its client goes away (or the server
    // stops): whatever failed then is no fault worth an error line. A
    // cancellation on a live request (a time limit of our own) still is.
    const bool clientGone = r.ctx.Done();
    // Built once for the three levels below, so a line carries the same fields whichever level it
    // gets. The answer leaves out the cause, which makes this the place where its text is kept.
    const util::Attrs attrs = {{"error", cause.message}, {"method", r.method}, {"path", r.path}};
    // The order of the tests matters. A RelaySourceFailed (502) whose client has left is logged at
    // debug level, not as a warning, because the departure is tested first. With the client still
    // there it is a warning. Only 502 itself counts as another server's failure: NoSources, a 503,
    // goes to the error branch like any 500.
    if (clientGone)
      log.Debug(info.event, attrs);
    else if (info.status == 502)
      log.Warn(info.event, attrs);  // another server failed: worth a line, not an error of ours
    else
      log.Error(info.event, attrs);
  }
  // Reached for refusals and faults alike, and also when the client has gone: the log level never
  // changes what is returned. No detail is passed, so a row whose message ends in " : " is better
  // served by FailShowingCause.
  return Answer(p);
}

// Logs by the same rules as Fail, but lets the client read the cause too. With
// ExtensionInstallFailed and the cause "timeout", the message is "L'ajout a échoué : timeout".
// Since cause.message leaves the server word for word, use this only where that text is fit for
// the user to see. Fail is called for its logging alone, hence the discarded result.
http::Response FailShowingCause(const http::Request& r, util::Logger& log, const Error& cause, Problem p) {
  (void)Fail(r, log, cause, p);
  // The answer is built anew because the one from Fail lacks the cause. If cause.message is empty,
  // both are the same.
  return Answer(p, cause.message);
}

// For a lookup that can fail in two ways: the thing does not exist, or reading it went wrong. With
// MangaNotFound and MangaLoadFailed, a cause of kind NotFound gives a 404 and no log line, and any
// other cause gives a 500 logged as manga_read_failed. Both problems have the same type, so
// swapping them still compiles and would report missing items as server faults.
http::Response Fail(const http::Request& r, util::Logger& log, const Error& cause, Problem notFound,
                    Problem otherwise) {
  // Four arguments select the first Fail, so this does not call itself. The chosen row's status
  // then decides whether anything is logged.
  return Fail(r, log, cause, cause.Is(ErrorKind::NotFound) ? notFound : otherwise);
}

}  // namespace korvel::httpx
