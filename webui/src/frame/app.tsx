// `App`, the root of the page: it owns the page-wide state, runs the start-up sequence, lays out
// the window (title bar, library pane, stage, settings pane, timeline) and shows the splash, the
// first-run guide and the notice toasts. It keeps the material library in local storage.
//
// Desktop mode (inside the shell) starts the media service with the first request and restores
// the library; browser mode, a development aid, stores nothing but the first-run flag and never
// starts the service.

import { createContext, useCallback, useContext, useEffect, useRef, useState } from "react";
import { Editor } from "../collage/editor";
import { loadLibrary, saveLibrary } from "../library/library-document";
import { emptyLibrary, type MaterialClip, type MaterialLibrary } from "../library/material";
import { refreshPreviews } from "../library/preview-refresh";
import { useCommittedState } from "../platform/committed-state";
import { isDesktopShell } from "../platform/shell";
import {
  readImportGuideCompleted,
  readPhotosDenyCount,
  readPostUpdateFeedbackPending,
  writeImportGuideCompleted,
} from "../platform/storage";
import { wording } from "../platform/wording";
import { mediaService } from "../service/media-service";
import { useSupportCorner } from "../support/support-corner";
import { UpdateCapsule } from "../updates/update-capsule";
import { updateCoordinator } from "../updates/update-coordinator";
import { FirstRunGuide } from "./first-run-guide";
import { Splash, splashHidden, splashShown, splashTimings, type SplashPhase } from "./splash";
import { TitleBar, type TitleBarStatus } from "./title-bar";
import { Toasts, useNotices, type NoticeActions } from "./toasts";

export const serviceStartFailedNotice = "原生媒体服务未能启动，请重新打开 App";

/** What the frame offers the other parts of the page. */
export type FrameActions = NoticeActions;

const FrameContext = createContext<FrameActions | null>(null);

export function useFrame(): FrameActions {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error("useFrame outside App");
  return frame;
}

interface StoredState {
  library: MaterialLibrary;
  guideCompleted: boolean;
  photosDenyCount: number;
  postUpdateFeedbackPending: boolean;
}

function readStoredState(desktop: boolean): StoredState {
  return {
    library: desktop ? loadLibrary() : emptyLibrary(),
    guideCompleted: readImportGuideCompleted(),
    photosDenyCount: desktop ? readPhotosDenyCount() : 0,
    postUpdateFeedbackPending: desktop ? readPostUpdateFeedbackPending() : false,
  };
}

function prefersReducedMotion(): boolean {
  try {
    return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}

export function App() {
  const [desktop] = useState(isDesktopShell);
  const [stored] = useState(() => readStoredState(desktop));

  const library = useCommittedState(() => stored.library);
  const [splashPhase, setSplashPhase] = useState<SplashPhase>(() => {
    splashShown();
    return "visible";
  });
  const [guideOpen, setGuideOpen] = useState(!stored.guideCompleted);
  const { notice, photoImportAlert, actions: frame } = useNotices();
  const [brandMenuOpen, setBrandMenuOpen] = useState(false);
  const support = useSupportCorner({
    showNotice: frame.showNotice,
    mayOpenAutomatically: splashPhase === "hidden" && !guideOpen,
    postUpdatePending: stored.postUpdateFeedbackPending,
  });
  const [guideAction, setGuideAction] = useState<{ kind: "files" | "folder"; serial: number } | null>(null);

  const { commit: commitLibrary } = library;
  const updateClip = useCallback(
    (clipId: string, update: (clip: MaterialClip) => MaterialClip) => {
      commitLibrary((current) => ({
        ...current,
        clips: current.clips.map((clip) => (clip.id === clipId ? update(clip) : clip)),
      }));
    },
    [commitLibrary],
  );

  // Start-up, right after the first render; nothing here waits for anything else.
  useEffect(() => {
    const timings = splashTimings(prefersReducedMotion());
    const timers = [
      window.setTimeout(() => setSplashPhase("leaving"), timings.leaving),
      window.setTimeout(() => {
        setSplashPhase("hidden");
        splashHidden();
      }, timings.hidden),
    ];
    if (desktop) {
      // Updates go through the service, so the coordinator starts once the service answers.
      mediaService.healthCheck().then(
        () => void updateCoordinator.start(),
        () => frame.showNotice(serviceStartFailedNotice),
      );
      refreshPreviews(stored.library, mediaService, updateClip);
    } else {
      // Without a service the checker fetches the update metadata itself.
      void updateCoordinator.start();
    }
    return () => {
      timers.forEach((timer) => window.clearTimeout(timer));
      splashHidden();
    };
  }, [desktop, frame, stored, updateClip]);

  // The library is written after the first render (which moves an older document to the
  // current key) and after every change of its clips, projects or active project.
  useEffect(() => {
    if (desktop) saveLibrary(library.value);
  }, [desktop, library.value]);

  const closeGuide = useCallback(() => {
    writeImportGuideCompleted();
    setGuideOpen(false);
  }, []);

  // Once the permission window is open the alert has done its part: it would go on saying the
  // access is missing while the person grants it there. A newer alert shown meanwhile stays.
  const shownAlert = useRef(photoImportAlert);
  shownAlert.current = photoImportAlert;
  const openPhotoPrivacySettings = useCallback(() => {
    const alert = shownAlert.current;
    mediaService.openPhotoPrivacySettings().then(
      () => {
        if (shownAlert.current === alert) frame.clearPhotoImportAlert();
      },
      () => {
        frame.setPhotoImportAlert({ message: wording.photoPrivacySettingsUnavailable, settings: false });
      },
    );
  }, [frame]);

  return (
    <FrameContext.Provider value={frame}>
      <Editor
        desktop={desktop}
        library={library}
        splashHidden={splashPhase === "hidden"}
        notices={frame}
        guideAction={guideAction}
        renderTitleBar={(titleStatus: TitleBarStatus, onReset: () => void, onExport: () => void) => (
          <TitleBar
            status={titleStatus}
            menuOpen={brandMenuOpen}
            onMenuOpenChange={setBrandMenuOpen}
            onAbout={support.openAbout}
            onCheckForUpdates={() => void updateCoordinator.checkForUpdates(true)}
            onFeedback={support.toggleFeedback}
            onFeedbackMenu={support.openFeedback}
            feedbackExpanded={support.feedbackExpanded}
            feedbackPopover={support.feedbackPopover}
            updateCapsule={<UpdateCapsule coordinator={updateCoordinator} />}
            onReset={onReset}
            onExport={onExport}
          />
        )}
      >
        <Toasts notice={notice} photoImportAlert={photoImportAlert} actions={frame} onOpenPhotoSettings={openPhotoPrivacySettings} />
        {splashPhase === "hidden" && guideOpen && (
          <FirstRunGuide
            onClose={closeGuide}
            onAddFiles={() => {
              closeGuide();
              setGuideAction((a) => ({ kind: "files", serial: (a?.serial ?? 0) + 1 }));
            }}
            onLinkFolder={() => {
              closeGuide();
              setGuideAction((a) => ({ kind: "folder", serial: (a?.serial ?? 0) + 1 }));
            }}
          />
        )}
        {support.aboutDialog}
        <Splash phase={splashPhase} />
      </Editor>
    </FrameContext.Provider>
  );
}
