import { describe, expect, it } from "vitest";
import { parkVideo } from "./preview-playback";

// A video as parking sees it: its seeks are recorded and finish when the test says so.
function fakeVideo(currentTime: number, { ended = false, duration = 5 } = {}) {
  const events = new EventTarget();
  const video = {
    seeks: [] as number[],
    plays: 0,
    seeking: false,
    paused: true,
    ended,
    duration,
    readyState: 4,
    shown: currentTime,
    get currentTime() {
      return this.shown;
    },
    set currentTime(t: number) {
      this.seeks.push(t);
      this.shown = t;
      this.seeking = true;
      this.ended = false;
    },
    pause() {
      this.paused = true;
    },
    play() {
      this.plays += 1;
      return Promise.resolve();
    },
    addEventListener: events.addEventListener.bind(events),
    /** The running seek ends. */
    land() {
      this.seeking = false;
      events.dispatchEvent(new Event("seeked"));
    },
  };
  return video;
}
const park = (video: ReturnType<typeof fakeVideo>, seconds: number) => parkVideo(video as unknown as HTMLVideoElement, seconds);

describe("parking a stage video", () => {
  it("seeks only when it shows another time, and short of the end", () => {
    const video = fakeVideo(1.5);
    park(video, 1.5);
    expect(video.seeks).toEqual([]);
    park(video, 9);
    expect(video.seeks).toEqual([4.96]);
  });

  it("while a seek runs, only the newest time is sought after it", () => {
    const video = fakeVideo(0);
    park(video, 1);
    for (const t of [1.1, 1.2, 1.3]) park(video, t);
    expect(video.seeks).toEqual([1]);
    video.land();
    expect(video.seeks).toEqual([1, 1.3]);
    video.land();
    park(video, 1.3);
    expect(video.seeks).toEqual([1, 1.3]);
  });

  it("wakes a video that played to its end before it seeks", () => {
    const video = fakeVideo(5, { ended: true });
    park(video, 1.5);
    expect(video.plays).toBe(1);
    expect(video.paused).toBe(true);
    expect(video.seeks).toEqual([1.5]);
  });
});
