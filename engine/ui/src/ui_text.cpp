#include "kel/ui_text.h"

namespace {

const char* const kKeys[TextCount] = {
    "window-title",      "window-title-unnamed", "product-unnamed",  "button-back",       "button-next",
    "button-install",    "button-finish",        "button-cancel",    "button-browse",     "welcome-heading",
    "welcome-text",      "welcome-version",      "welcome-publisher", "license-heading",  "license-text",
    "license-accept",    "license-decline",      "folder-heading",   "folder-text",       "folder-needed",
    "folder-free",       "folder-free-unknown",  "folder-relative",  "folder-is-file",    "folder-unwritable",
    "folder-no-room",    "folder-invalid",       "ready-heading",        "ready-text",       "progress-heading",  "progress-cancelling",
    "finish-heading",    "finish-text",          "finish-run",       "failed-heading",    "failed-text",
    "failed-step",       "failed-log",           "failed-no-log",    "cancel-question",   "cancel-title",         "usage-title",
    "usage-refused-title",
};

const char* const kLanguages[TextLanguageCount] = {"en", "de", "fr", "es", "ja"};

// One column per language, in TextLanguage's order; a row per TextId.
const WCHAR* const kTable[TextCount][TextLanguageCount] = {
    // WindowTitle
    {KEL_W("{product} Setup"), KEL_W("{product} Setup"), KEL_W("Installation de {product}"),
     KEL_W("Instalación de {product}"), KEL_W("{product} セットアップ")},
    // WindowTitleUnnamed
    {KEL_W("Setup"), KEL_W("Setup"), KEL_W("Installation"), KEL_W("Instalación"), KEL_W("セットアップ")},
    // ProductUnnamed
    {KEL_W("the product"), KEL_W("das Produkt"), KEL_W("le produit"), KEL_W("el producto"),
     KEL_W("製品")},
    // ButtonBack
    {KEL_W("< &Back"), KEL_W("< &Zurück"), KEL_W("< &Précédent"), KEL_W("< &Atrás"), KEL_W("< 戻る(&B)")},
    // ButtonNext
    {KEL_W("&Next >"), KEL_W("&Weiter >"), KEL_W("&Suivant >"), KEL_W("&Siguiente >"), KEL_W("次へ(&N) >")},
    // ButtonInstall
    {KEL_W("&Install"), KEL_W("&Installieren"), KEL_W("&Installer"), KEL_W("&Instalar"),
     KEL_W("インストール(&I)")},
    // ButtonFinish
    {KEL_W("&Finish"), KEL_W("&Fertig stellen"), KEL_W("&Terminer"), KEL_W("&Finalizar"), KEL_W("完了(&F)")},
    // ButtonCancel
    {KEL_W("Cancel"), KEL_W("Abbrechen"), KEL_W("Annuler"), KEL_W("Cancelar"), KEL_W("キャンセル")},
    // ButtonBrowse
    {KEL_W("B&rowse..."), KEL_W("&Durchsuchen..."), KEL_W("P&arcourir..."), KEL_W("E&xaminar..."),
     KEL_W("参照(&R)...")},
    // WelcomeHeading
    {KEL_W("Welcome to the setup of {product}"), KEL_W("Willkommen zur Installation von {product}"),
     KEL_W("Bienvenue dans l'installation de {product}"), KEL_W("Bienvenido a la instalación de {product}"),
     KEL_W("{product} のセットアップへようこそ")},
    // WelcomeText
    {KEL_W("This will install {product} on your computer.\n\nClick Next to continue, or Cancel to leave "
           "without installing anything."),
     KEL_W("Hiermit wird {product} auf Ihrem Computer installiert.\n\nKlicken Sie auf Weiter, um "
           "fortzufahren, oder auf Abbrechen, um nichts zu installieren."),
     KEL_W("{product} va être installé sur votre ordinateur.\n\nCliquez sur Suivant pour continuer, ou sur "
           "Annuler pour quitter sans rien installer."),
     KEL_W("Se instalará {product} en su equipo.\n\nHaga clic en Siguiente para continuar, o en Cancelar "
           "para salir sin instalar nada."),
     KEL_W("{product} をこのコンピューターにインストールします。\n\n続行するには [次へ] を、"
           "何もインストールせずに終了するには [キャンセル] をクリックしてください。")},
    // WelcomeVersion
    {KEL_W("Version: {version}"), KEL_W("Version: {version}"), KEL_W("Version : {version}"),
     KEL_W("Versión: {version}"), KEL_W("バージョン: {version}")},
    // WelcomePublisher
    {KEL_W("Publisher: {publisher}"), KEL_W("Herausgeber: {publisher}"), KEL_W("Éditeur : {publisher}"),
     KEL_W("Editor: {publisher}"), KEL_W("発行元: {publisher}")},
    // LicenseHeading
    {KEL_W("License agreement"), KEL_W("Lizenzvereinbarung"), KEL_W("Contrat de licence"),
     KEL_W("Acuerdo de licencia"), KEL_W("使用許諾契約")},
    // LicenseText
    {KEL_W("Please read the license agreement of {product}. Setup goes on only once you accept it."),
     KEL_W("Bitte lesen Sie die Lizenzvereinbarung von {product}. Die Installation wird erst fortgesetzt, "
           "wenn Sie sie annehmen."),
     KEL_W("Veuillez lire le contrat de licence de {product}. L'installation ne continue que si vous "
           "l'acceptez."),
     KEL_W("Lea el acuerdo de licencia de {product}. La instalación continúa solo si lo acepta."),
     KEL_W("{product} の使用許諾契約をお読みください。同意した場合にのみセットアップを続行します。")},
    // LicenseAccept
    {KEL_W("I &accept the agreement"), KEL_W("Ich &nehme die Vereinbarung an"),
     KEL_W("J'&accepte le contrat"), KEL_W("&Acepto el acuerdo"), KEL_W("同意する(&A)")},
    // LicenseDecline
    {KEL_W("I &do not accept the agreement"), KEL_W("Ich &lehne die Vereinbarung ab"),
     KEL_W("Je &refuse le contrat"), KEL_W("&No acepto el acuerdo"), KEL_W("同意しない(&D)")},
    // FolderHeading
    {KEL_W("Installation folder"), KEL_W("Zielordner"), KEL_W("Dossier d'installation"),
     KEL_W("Carpeta de instalación"), KEL_W("インストール先フォルダー")},
    // FolderText
    {KEL_W("Setup will install {product} into this folder. To install it elsewhere, type another folder "
           "or click Browse."),
     KEL_W("{product} wird in diesen Ordner installiert. Um es woanders zu installieren, geben Sie einen "
           "anderen Ordner ein oder klicken Sie auf Durchsuchen."),
     KEL_W("{product} sera installé dans ce dossier. Pour l'installer ailleurs, saisissez un autre dossier "
           "ou cliquez sur Parcourir."),
     KEL_W("{product} se instalará en esta carpeta. Para instalarlo en otro lugar, escriba otra carpeta o "
           "haga clic en Examinar."),
     KEL_W("{product} をこのフォルダーにインストールします。別の場所にインストールするには、"
           "フォルダーを入力するか [参照] をクリックしてください。")},
    // FolderNeeded
    {KEL_W("Space needed: {needed}"), KEL_W("Benötigter Speicherplatz: {needed}"),
     KEL_W("Espace nécessaire : {needed}"), KEL_W("Espacio necesario: {needed}"), KEL_W("必要な領域: {needed}")},
    // FolderFree
    {KEL_W("Space free on that drive: {free}"), KEL_W("Freier Speicherplatz auf dem Laufwerk: {free}"),
     KEL_W("Espace libre sur ce lecteur : {free}"), KEL_W("Espacio libre en esa unidad: {free}"),
     KEL_W("ドライブの空き領域: {free}")},
    // FolderFreeUnknown
    {KEL_W("Space free on that drive: unknown"), KEL_W("Freier Speicherplatz auf dem Laufwerk: unbekannt"),
     KEL_W("Espace libre sur ce lecteur : inconnu"), KEL_W("Espacio libre en esa unidad: desconocido"),
     KEL_W("ドライブの空き領域: 不明")},
    // FolderRelative
    {KEL_W("Type a full path that starts with a drive, such as C:\\Programs\\{product}."),
     KEL_W("Geben Sie einen vollständigen Pfad mit Laufwerk ein, etwa C:\\Programme\\{product}."),
     KEL_W("Saisissez un chemin complet commençant par un lecteur, par exemple C:\\Programmes\\{product}."),
     KEL_W("Escriba una ruta completa que empiece por una unidad, como C:\\Programas\\{product}."),
     KEL_W("C:\\Programs\\{product} のように、ドライブから始まる完全なパスを入力してください。")},
    // FolderIsFile
    {KEL_W("{folder} is a file, not a folder."), KEL_W("{folder} ist eine Datei, kein Ordner."),
     KEL_W("{folder} est un fichier, pas un dossier."), KEL_W("{folder} es un archivo, no una carpeta."),
     KEL_W("{folder} はファイルです。フォルダーではありません。")},
    // FolderUnwritable
    {KEL_W("Setup cannot write into {folder}: {reason}"),
     KEL_W("In {folder} kann nicht geschrieben werden: {reason}"),
     KEL_W("Impossible d'écrire dans {folder} : {reason}"),
     KEL_W("No se puede escribir en {folder}: {reason}"),
     KEL_W("{folder} に書き込めません: {reason}")},
    // FolderNoRoom
    {KEL_W("That drive has not enough free space for {product}."),
     KEL_W("Auf dem Laufwerk ist nicht genug Platz für {product}."),
     KEL_W("Ce lecteur n'a pas assez d'espace libre pour {product}."),
     KEL_W("Esa unidad no tiene espacio libre suficiente para {product}."),
     KEL_W("ドライブに {product} のための十分な空き領域がありません。")},
    // FolderInvalid
    {KEL_W("{folder} is not a valid folder name."), KEL_W("{folder} ist kein gültiger Ordnername."),
     KEL_W("{folder} n'est pas un nom de dossier valide."), KEL_W("{folder} no es un nombre de carpeta válido."),
     KEL_W("{folder} は有効なフォルダー名ではありません。")},
    // ReadyHeading
    {KEL_W("Ready to install"), KEL_W("Bereit zur Installation"), KEL_W("Prêt à installer"),
     KEL_W("Listo para instalar"), KEL_W("インストールの準備完了")},
    // ReadyText
    {KEL_W("Setup is ready to install {product} {version} into:\n\n{folder}\n\nClick Install to begin."),
     KEL_W("{product} {version} kann jetzt installiert werden in:\n\n{folder}\n\nKlicken Sie auf "
           "Installieren, um zu beginnen."),
     KEL_W("{product} {version} est prêt à être installé dans :\n\n{folder}\n\nCliquez sur Installer pour "
           "commencer."),
     KEL_W("{product} {version} está listo para instalarse en:\n\n{folder}\n\nHaga clic en Instalar para "
           "empezar."),
     KEL_W("{product} {version} を次の場所にインストールする準備ができました:\n\n{folder}\n\n"
           "[インストール] をクリックすると開始します。")},
    // ProgressHeading
    {KEL_W("Installing {product} {version}"), KEL_W("{product} {version} wird installiert"),
     KEL_W("Installation de {product} {version}"), KEL_W("Instalando {product} {version}"),
     KEL_W("{product} {version} をインストールしています")},
    // ProgressCancelling
    {KEL_W("Cancelling: removing what was written..."), KEL_W("Abbruch: Geschriebenes wird entfernt..."),
     KEL_W("Annulation : suppression de ce qui a été écrit..."), KEL_W("Cancelando: se quita lo escrito..."),
     KEL_W("キャンセル中: 書き込んだものを削除しています...")},
    // FinishHeading
    {KEL_W("{product} is installed"), KEL_W("{product} ist installiert"), KEL_W("{product} est installé"),
     KEL_W("{product} está instalado"), KEL_W("{product} のインストールが完了しました")},
    // FinishText
    {KEL_W("Setup installed {product} {version} into:\n\n{folder}\n\nClick Finish to close Setup."),
     KEL_W("{product} {version} wurde installiert in:\n\n{folder}\n\nKlicken Sie auf Fertig stellen, um "
           "die Installation zu beenden."),
     KEL_W("{product} {version} a été installé dans :\n\n{folder}\n\nCliquez sur Terminer pour fermer "
           "l'installation."),
     KEL_W("{product} {version} se instaló en:\n\n{folder}\n\nHaga clic en Finalizar para cerrar la "
           "instalación."),
     KEL_W("{product} {version} を次の場所にインストールしました:\n\n{folder}\n\n"
           "[完了] をクリックしてセットアップを閉じてください。")},
    // FinishRun
    {KEL_W("&Start {product}"), KEL_W("{product} &starten"), KEL_W("&Démarrer {product}"),
     KEL_W("&Iniciar {product}"), KEL_W("{product} を起動する(&S)")},
    // FailedHeading
    {KEL_W("{product} was not installed"), KEL_W("{product} wurde nicht installiert"),
     KEL_W("{product} n'a pas été installé"), KEL_W("{product} no se instaló"),
     KEL_W("{product} はインストールされませんでした")},
    // FailedText
    {KEL_W("Setup could not finish; your computer is as it was before.\n\n{cause} (error {code})"),
     KEL_W("Die Installation konnte nicht abgeschlossen werden; Ihr Computer ist wie zuvor.\n\n{cause} "
           "(Fehler {code})"),
     KEL_W("L'installation n'a pas pu se terminer ; votre ordinateur est tel qu'avant.\n\n{cause} "
           "(erreur {code})"),
     KEL_W("La instalación no pudo terminar; su equipo está como antes.\n\n{cause} (error {code})"),
     KEL_W("セットアップを完了できませんでした。コンピューターは元の状態のままです。\n\n{cause} "
           "(エラー {code})")},
    // FailedStep
    {KEL_W("Failed: {what}"), KEL_W("Fehlgeschlagen: {what}"), KEL_W("Échec : {what}"), KEL_W("Falló: {what}"),
     KEL_W("失敗: {what}")},
    // FailedLog
    {KEL_W("What Setup did is in its log: {log}"), KEL_W("Was die Installation getan hat, steht im Protokoll: {log}"),
     KEL_W("Ce que l'installation a fait figure dans son journal : {log}"),
     KEL_W("Lo que hizo la instalación está en su registro: {log}"),
     KEL_W("セットアップの処理内容はログにあります: {log}")},
    // FailedNoLog
    {KEL_W("To keep a log of what Setup does, start it with /log:<file>."),
     KEL_W("Um ein Protokoll zu erhalten, starten Sie die Installation mit /log:<Datei>."),
     KEL_W("Pour garder un journal, lancez l'installation avec /log:<fichier>."),
     KEL_W("Para guardar un registro, inicie la instalación con /log:<archivo>."),
     KEL_W("ログを残すには /log:<ファイル> を付けてセットアップを起動してください。")},
    // CancelQuestion
    {KEL_W("Do you want to stop the setup of {product}? Nothing will be installed."),
     KEL_W("Möchten Sie die Installation von {product} abbrechen? Es wird nichts installiert."),
     KEL_W("Voulez-vous arrêter l'installation de {product} ? Rien ne sera installé."),
     KEL_W("¿Desea detener la instalación de {product}? No se instalará nada."),
     KEL_W("{product} のセットアップを中止しますか? 何もインストールされません。")},
    // CancelTitle
    {KEL_W("Cancel Setup"), KEL_W("Installation abbrechen"), KEL_W("Annuler l'installation"),
     KEL_W("Cancelar la instalación"), KEL_W("セットアップの中止")},
    // UsageTitle
    {KEL_W("Setup options"), KEL_W("Setup-Optionen"), KEL_W("Options de l'installation"),
     KEL_W("Opciones de la instalación"), KEL_W("セットアップのオプション")},
    // UsageRefusedTitle
    {KEL_W("Setup: unknown option"), KEL_W("Setup: unbekannte Option"), KEL_W("Installation : option inconnue"),
     KEL_W("Instalación: opción desconocida"), KEL_W("セットアップ: 不明なオプション")},
};

bool SameKey(const char* key, const char* text, DWORD length) {
  DWORD i = 0;
  for (; i < length; ++i) {
    if (key[i] == 0 || key[i] != text[i]) return false;
  }
  return key[i] == 0;
}

bool IsNameChar(WCHAR c) { return (c >= u'a' && c <= u'z') || c == u'-'; }

}  // namespace

const char* TextKey(TextId id) { return kKeys[static_cast<int>(id)]; }

bool FindTextKey(const char* key, DWORD length, TextId* id) {
  for (int i = 0; i < TextCount; ++i) {
    if (SameKey(kKeys[i], key, length)) {
      *id = static_cast<TextId>(i);
      return true;
    }
  }
  return false;
}

const char* LanguageKey(TextLanguage language) { return kLanguages[static_cast<int>(language)]; }

bool FindLanguageKey(const char* key, DWORD length, TextLanguage* language) {
  for (int i = 0; i < TextLanguageCount; ++i) {
    if (SameKey(kLanguages[i], key, length)) {
      *language = static_cast<TextLanguage>(i);
      return true;
    }
  }
  return false;
}

TextLanguage LanguageOfLangId(uint16_t langId) {
  switch (langId & 0x3ff) {
    case 0x07: return TextLanguage::German;
    case 0x0c: return TextLanguage::French;
    case 0x0a: return TextLanguage::Spanish;
    case 0x11: return TextLanguage::Japanese;
    default: return TextLanguage::English;
  }
}

LPCWSTR BuiltInText(TextLanguage language, TextId id) {
  return kTable[static_cast<int>(id)][static_cast<int>(language)];
}

void ExpandText(LPCWSTR text, const TextValue* values, int valueCount, WCHAR* out, int room) {
  if (room <= 0) return;
  int length = 0;
  auto put = [&](WCHAR c) {
    if (length < room - 1) out[length++] = c;
  };
  for (int i = 0; text[i] != 0;) {
    const TextValue* found = nullptr;
    int end = i + 1;
    if (text[i] == u'{') {
      while (IsNameChar(text[end])) ++end;
      for (int v = 0; text[end] == u'}' && found == nullptr && v < valueCount; ++v) {
        const char* name = values[v].Name;
        int n = 0;
        while (name[n] != 0 && i + 1 + n < end && static_cast<WCHAR>(name[n]) == text[i + 1 + n]) ++n;
        if (name[n] == 0 && i + 1 + n == end) found = &values[v];
      }
    }
    if (found == nullptr) {
      put(text[i++]);
      continue;
    }
    LPCWSTR value = found->Value;
    if (value == nullptr || value[0] == 0) {
      if (length > 0 && out[length - 1] == u' ') --length;
    } else {
      for (int k = 0; value[k] != 0; ++k) put(value[k]);
    }
    i = end + 1;
  }
  out[length] = 0;
}
