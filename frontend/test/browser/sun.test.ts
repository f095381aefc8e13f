// The sun in the editors: a sunset trigger made in the trigger editor, with its next firing time
// shown, and the adaptive white assigned to a room with its picture of the day.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, waitFor } from './harness.ts';
import { startHome, type TestHome } from './home.ts';
import { homePage, postedCommands } from './pages.ts';

let home: TestHome;
before(async () => {
  home = await startHome({ settings: { QUORBEL4_LATITUDE: '52.52', QUORBEL4_LONGITUDE: '13.405' } });
});
after(async () => {
  await home?.close();
});

test('a sunset trigger is made in the trigger editor and shows when it fires next', async () => {
  const { context, page } = await homePage(home, '#/triggers/');
  const posted = postedCommands(page);
  await page.getByLabel('Name', { exact: true }).fill('Evening glow');
  await page.getByLabel('When').selectOption('Sun');
  assert.equal(await page.locator('[data-save]').isDisabled(), true, 'no sun event chosen yet');
  await page.getByLabel('Sun event').selectOption('sunset');
  await page.getByLabel('Minutes after it (before it: negative)').fill('-20');
  await page.getByLabel('Minutes after it (before it: negative)').blur();
  await page.getByLabel('Run on devices', { exact: true }).fill('quorbel:room:Living room');
  await page.locator('[data-save]').click();
  await waitFor(() => posted.length === 1, 'the trigger to be posted');
  assert.deepEqual(
    [posted[0].updateTrigger.event, posted[0].updateTrigger.parameter, posted[0].updateTrigger.deviceMatch],
    ['Sun', 'sunset-20', ''],
  );
  const id = await waitFor(async () => Object.keys((await home.server.state()).triggers)[0], 'the trigger to be stored');
  const next = await waitFor(async () => (await home.server.state()).triggers[id]?.nextRun as string | null, 'its next firing time');
  assert.ok(Date.parse(next) > Date.now() - 60000 && Date.parse(next) < Date.now() + 2 * 86400000, next);
  await page.locator('nav[aria-label="Triggers"]').getByText('20 min before sunset').waitFor();
  await page.locator('nav[aria-label="Triggers"]').getByText(/· next /).waitFor();
  // Read back into the form as it was made.
  await page.getByRole('link', { name: 'New trigger' }).click();
  await page.locator('nav[aria-label="Triggers"]').getByRole('link', { name: 'Evening glow' }).click();
  assert.equal(await page.getByLabel('Sun event').inputValue(), 'sunset');
  assert.equal(await page.getByLabel('Minutes after it (before it: negative)').inputValue(), '-20');
  await context.close();
});

test('an adaptive white is assigned to a room, with the day’s curve and now in its preview', async () => {
  const room = 'quorbel:room:Living room';
  const { context, page } = await homePage(home, `#/assign?match=${encodeURIComponent(room)}`);
  const posted = postedCommands(page);
  await page.getByLabel('Kind').selectOption('adaptive');
  await page.locator('[data-day-curve]').waitFor();
  // A line has no area to be seen by; it is there.
  await page.locator('[data-day-curve] [data-now]').waitFor({ state: 'attached' });
  await screenshot(page, 'adaptive-white');
  await page.getByLabel('Dimmest (%)').fill('30');
  await page.getByLabel('Dimmest (%)').blur();
  const sent = posted.length;
  await page.locator('[data-apply]').click();
  await waitFor(() => posted.length > sent, 'the assignment to be posted');
  const expected = { adaptive: { minKelvin: 2200, maxKelvin: 5500, minIntensity: 0.3, maxIntensity: 1, sleep: false } };
  assert.deepEqual(posted.at(-1), { assign: { match: room, effect: expected, origin: 'ui' } });
  const assignment = await waitFor(async () => {
    const s = await home.server.state();
    const a = Object.values(s.assignments as Record<string, any>).find((x) => x.match === room && x.effect?.adaptive);
    return a?.deviceIds?.length ? a : undefined;
  }, 'the adaptive white to run on the room');
  assert.deepEqual(assignment.effect, expected);
  // The room's lights take the white of the server's point of the day, between the two ends.
  const states = await waitFor(async () => {
    const s = await home.server.state();
    const shown = (assignment.deviceIds as string[]).filter((d) => d).map((d) => s.devices[d]?.desiredState);
    return shown.some((st) => st?.power === true) && shown;
  }, 'the room’s lights to take the white');
  for (const st of states) {
    if (st?.intensity !== null && st?.intensity !== undefined) assert.ok(st.intensity >= 0.3 - 1e-9 && st.intensity <= 1, JSON.stringify(st));
  }
  assert.ok((await home.server.state()).settings.sun.dayStart, 'the server knows the day');
  await context.close();
});
