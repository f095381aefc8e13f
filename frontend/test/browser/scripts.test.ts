// Scripts and triggers built in their editors, and hubs paired from the hub screen.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { HubSimulator, reserveLoopback, waitFor } from './harness.ts';
import { hubPorts, seeded, startHome, tradfriSecurityCode, type TestHome } from './home.ts';
import { homePage, postedCommands } from './pages.ts';

let home: TestHome;
before(async () => {
  home = await startHome();
});
after(async () => {
  await home?.close();
});

const solid = (intensity: number) => ({ solid: { states: [{ power: true, temperature: null, intensity, color: 'k:2700' }], animationMs: 0, interleave: 0 } });

async function effectOf(id: string): Promise<Record<string, any> | undefined> {
  const s = await home.server.state();
  const assignment = s.devices[id]?.assignment;
  return assignment ? s.assignments[assignment]?.effect : undefined;
}

test('a script of if, assign, set and select lines is stored as built and runs the branch its variable picks', async () => {
  const { context, page } = await homePage(home, '#/scripts/');
  await page.getByLabel('Name', { exact: true }).fill('Evening test');
  await page.locator('#script-add').selectOption('if');
  const ifLine = page.locator('[data-line="if"]').first();
  await ifLine.getByLabel('Variable').fill('mode');
  await ifLine.getByLabel('Value').fill('party');
  await ifLine.getByLabel('Value').blur();
  await page.locator('#script-0-then-add').selectOption('assign');
  await page.locator('#script-0-else-add').selectOption('assign');
  const elseBrightness = page.locator('[data-line="assign"]').nth(1).locator('[data-state-row="0"]').getByLabel('Brightness %');
  await elseBrightness.fill('30');
  await elseBrightness.blur();
  await page.locator('#script-add').selectOption('set');
  const setLine = page.locator('[data-line="set"]').last();
  await setLine.getByLabel('Variable').fill('last');
  await setLine.getByLabel('Value').fill('ran');
  await setLine.getByLabel('Value').blur();
  await page.locator('#script-add').selectOption('select');
  const selectField = page.locator('#script-2-select');
  await selectField.fill('*');
  await page.getByText('“select *” selects nothing').waitFor();
  await selectField.fill('**');
  await page.locator('#script-2-sel-add').selectOption('set');
  const innerSet = page.locator('[data-line="select"] [data-line="set"]');
  await innerSet.getByLabel('Scope').selectOption('devices');
  await innerSet.getByLabel('Variable').fill('seen');
  await innerSet.getByLabel('Value').fill('yes');
  await innerSet.getByLabel('Value').blur();
  await page.getByText('“select *” selects nothing').waitFor({ state: 'detached' });

  const expected = [
    { if: { condition: { scope: 'global', key: 'mode', op: 'eq', value: 'party' }, then: [{ assign: { match: '*', effect: solid(0.8) } }], else: [{ assign: { match: '*', effect: solid(0.3) } }] } },
    { set: { scope: 'global', key: 'last', value: 'ran' } },
    { select: { match: '**', then: [{ set: { scope: 'devices', key: 'seen', value: 'yes' } }] } },
  ];
  await page.getByLabel('Run on', { exact: true }).fill('quorbel:room:Living room');
  await page.locator('[data-save]').click();
  await waitFor(async () => (await home.server.state()).scripts['Evening test'], 'the script to be stored');
  assert.deepEqual((await home.server.state()).scripts['Evening test'], expected);

  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await waitFor(async () => (await effectOf(seeded.panelA))?.solid?.states[0].intensity === 0.3, 'the else branch');
  await home.server.command('updateScript', { name: 'Party', lines: [{ set: { scope: 'global', key: 'mode', value: 'party' } }] });
  await waitFor(async () => 'Party' in (await home.server.state()).scripts, 'the party script');
  await home.server.command('executeScript', { name: 'Party', match: '**' });
  await waitFor(async () => {
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    return (await effectOf(seeded.panelA))?.solid?.states[0].intensity === 0.8;
  }, 'the then branch', 20000);

  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  await waitFor(async () => !('Evening test' in (await home.server.state()).scripts), 'the script to go');
  await context.close();
});

test('variables are set and deleted from the panel, as scripts set them', async () => {
  const { context, page } = await homePage(home, '#/scripts/');
  const posted = postedCommands(page);
  const panel = page.locator('section[aria-labelledby="variables-title"]');
  const table: [string, string, string, string | undefined][] = [
    ['global', 'visitors', 'two', 'two'],
    ['match:quorbel:room:Hall', 'level', '3', '3'],
    ['global', 'visitors', '', undefined],
  ];
  for (const [scope, key, value, shown] of table) {
    await panel.getByLabel('Variable scope').fill(scope);
    await panel.getByLabel('Variable name').fill(key);
    await panel.getByLabel('Variable value').fill(value);
    await panel.getByRole('button', { name: 'Set' }).click();
    await waitFor(async () => (await home.server.state()).variables[scope]?.[key] === shown, `${scope} ${key} = ${value}`);
    assert.deepEqual(posted.at(-1), { setVariable: { scope, key, value } });
    const row = panel.locator('tr', { hasText: key }).filter({ hasText: scope });
    if (shown === undefined) await row.waitFor({ state: 'detached' });
    else await row.filter({ hasText: shown }).waitFor();
  }
  await panel.getByLabel('Variable scope').fill('room');
  await panel.getByLabel('Variable name').fill('x');
  await panel.getByRole('button', { name: 'Set' }).click();
  await page.locator('[data-toast]', { hasText: /scope/ }).waitFor();
  await context.close();
});

test('the hub screen lists the server’s recent events, newest first', async () => {
  const { context, page } = await homePage(home, '#/hubs');
  // Two events the server logs: patterns that select nothing.
  await home.server.command('assign', { match: 'nothing:here', effect: solid(0.5) });
  await home.server.command('unassign', { match: 'nothing:there' });
  await waitFor(async () => {
    const served = ((await (await fetch(`${home.server.url}events?limit=50`)).json()) as { events: { code: string }[] }).events.map((e) => e.code);
    const shown = await page.locator('[data-event]').evaluateAll((rows) => rows.map((r) => (r as HTMLElement).dataset.event));
    return served[0] === 'unassignment_matched_none' && JSON.stringify(shown) === JSON.stringify(served);
  }, 'the table to show GET /events');
  await page.locator('[data-event="assignment_matched_none"]', { hasText: 'nothing:here' }).waitFor();
  await context.close();
});

test('a time trigger takes its id from the answer, keeps it when edited, fires at its minute, and is deleted', async () => {
  const { context, page } = await homePage(home, '#/triggers/');
  const posted = postedCommands(page);
  // The minute after the next, so it cannot pass while the form is filled in.
  const at = new Date(Date.now() + (new Date().getSeconds() > 45 ? 120000 : 60000));
  const time = `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;
  await page.getByLabel('Name', { exact: true }).fill('Wake');
  await page.getByLabel('When').selectOption('Time');
  await page.getByLabel('Time (the server’s clock)').fill(time);
  await page.getByLabel('Run on devices', { exact: true }).fill(seeded.panelB);
  await page.locator('#pre-add').selectOption('assign');
  await page.locator('[data-line="assign"] [data-state-row="0"]').getByLabel('Brightness %').fill('55');
  await page.locator('[data-line="assign"] [data-state-row="0"]').getByLabel('Brightness %').blur();
  await page.locator('[data-save]').click();
  await waitFor(() => posted.length === 1, 'the trigger to be posted');
  assert.equal('id' in posted[0].updateTrigger, false);
  const id = await waitFor(async () => Object.keys((await home.server.state()).triggers)[0], 'the trigger to be stored');
  await waitFor(async () => decodeURIComponent(new URL(page.url()).hash) === `#/triggers/${id}`, 'the page to show the stored trigger');

  await page.getByLabel('Name', { exact: true }).fill('Wake up');
  await page.locator('[data-save]').click();
  await waitFor(async () => (await home.server.state()).triggers[id]?.name === 'Wake up', 'the edit');
  assert.equal(posted[1].updateTrigger.id, id);
  assert.equal(Object.keys((await home.server.state()).triggers).length, 1);
  const trigger = (await home.server.state()).triggers[id];
  assert.deepEqual([trigger.event, trigger.parameter, trigger.scriptTarget], ['Time', time, seeded.panelB]);

  await waitFor(async () => (await effectOf(seeded.panelB))?.solid?.states[0].intensity === 0.55, `the trigger to fire at ${time}`, 150000);
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  await waitFor(async () => Object.keys((await home.server.state()).triggers).length === 0, 'the trigger to go');
  await context.close();
});

test('an invalid hub address is never posted; a gateway paired from the hub screen brings its lights', async () => {
  const { context, page } = await homePage(home, '#/hubs');
  const posted = postedCommands(page);
  const hue = page.locator('[data-hub-form="hue"]');
  for (const bad of ['a/b', 'host:99999', '']) {
    await hue.getByLabel('Address').fill(bad);
    await hue.getByRole('button', { name: 'Pair' }).click();
    await waitFor(async () => (await hue.locator('[role=alert]').innerText()).length > 0, `${bad}: an error`);
  }
  const nanoleaf = page.locator('[data-hub-form="nanoleaf"]');
  await nanoleaf.getByLabel('Address').fill('10.0.0.5:16021');
  await nanoleaf.getByRole('button', { name: 'Pair' }).click();
  await nanoleaf.getByText('take no port').waitFor();
  assert.deepEqual(posted, []);

  const address = await reserveLoopback([{ port: 5684, udp: true }]);
  const gateway = await HubSimulator.start([['tradfri', address.text]], [address]);
  try {
    const tradfri = page.locator('[data-hub-form="tradfri"]');
    await tradfri.getByLabel('Address').fill(address.text);
    await tradfri.getByLabel('Security code').fill(tradfriSecurityCode);
    await tradfri.getByRole('button', { name: 'Pair' }).click();
    await waitFor(() => posted.length === 1, 'the pairing');
    const hubId = `tradfri:${address.text}:5684`;
    assert.deepEqual(posted[0], { pairDevice: { id: hubId, apiKey: tradfriSecurityCode } });
    await page.locator(`[data-hub="${hubId}"]`).waitFor({ timeout: 30000 });
    await page.goto(`${home.server.url}#/`);
    await page.getByRole('button', { name: 'Hubs', exact: true }).click();
    await waitFor(async () => (await page.locator(`[data-section="${hubId}"] [data-device-id]`).count()) >= 3, 'the new lights', 30000);
  } finally {
    await gateway.stop();
    address.release();
  }
  await context.close();
});

test('a Hue bridge paired after its link button, and a Nanoleaf controller in pairing mode, from the hub screen', async () => {
  const hueAddress = await reserveLoopback(hubPorts.hue);
  const nanoleafAddress = await reserveLoopback(hubPorts.nanoleaf);
  const hubs = await HubSimulator.start([['hue', hueAddress.text], ['nanoleaf', nanoleafAddress.text]], [hueAddress, nanoleafAddress]);
  try {
    const { context, page } = await homePage(home, '#/hubs');
    const posted = postedCommands(page);
    const hue = page.locator('[data-hub-form="hue"]');
    await hue.getByLabel('Address').fill(hueAddress.text);
    await hue.getByRole('button', { name: 'Pair' }).click();
    await hue.getByText(/s left to press the link button/).waitFor();
    const nanoleaf = page.locator('[data-hub-form="nanoleaf"]');
    await nanoleaf.getByLabel('Address').fill(nanoleafAddress.text);
    await nanoleaf.getByRole('button', { name: 'Pair' }).click();
    await waitFor(() => posted.length === 2, 'both pairings');
    assert.deepEqual(posted, [
      { pairDevice: { id: `hue:${hueAddress.text}`, apiKey: '' } },
      { pairDevice: { id: `nanoleaf:${nanoleafAddress.text}`, apiKey: '' } },
    ]);
    await page.locator(`[data-hub="nanoleaf:${nanoleafAddress.text}"]`, { hasText: /serial \S+/ }).waitFor({ timeout: 60000 });
    // The simulated bridge presses its own link button a few seconds after the first refusal.
    await page.locator(`[data-hub="hue:${hueAddress.text}"]`, { hasText: /[1-9]\d* devices?/ }).waitFor({ timeout: 60000 });
    await page.goto(`${home.server.url}#/`);
    await page.getByRole('button', { name: 'Hubs', exact: true }).click();
    await waitFor(async () => (await page.locator(`[data-section="hue:${hueAddress.text}"] [data-device-id]`).count()) >= 3, 'the bridge’s lights', 30000);
    await context.close();
  } finally {
    await hubs.stop();
    hueAddress.release();
    nanoleafAddress.release();
  }
});
