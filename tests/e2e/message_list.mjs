// What browser tests do with the message list of a page.

// Scrolls the list down until its footer says it all is there.
export async function scrollToEnd(page) {
  for (let i = 0; i < 200; i++) {
    const footer = await page.locator("[data-testid=list-footer]").textContent().catch(() => "");
    if (footer === "Это все письма") return;
    await page.locator("[data-testid=message-scroller]").evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await page.waitForTimeout(100);
  }
  throw new Error("the list never said it was complete");
}
